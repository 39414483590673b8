/*
 * Turns Ctrl-C or a termination signal into the return of a blocking wait. Windows uses a console
 * handler and a flag; elsewhere the signals are blocked and collected with sigwait.
 */
#include "tools/velquor-testnode/stop_signal.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace testnode {
namespace {
std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;

BOOL WINAPI on_console_event(DWORD) {
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stop_requested = true;
  }
  stop_cv.notify_all();
  return TRUE;
}
}  // namespace

void prepare_stop_request() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void wait_for_stop_request() {
  std::unique_lock<std::mutex> lock(stop_mu);
  // The predicate catches a request made before the wait began and ignores spurious wakeups.
  stop_cv.wait(lock, [] { return stop_requested; });
}
}  // namespace testnode

#else
#include <csignal>
#include <pthread.h>

namespace testnode {
namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void prepare_stop_request() {
  // A client that goes away mid-answer must not kill the node.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
}

void wait_for_stop_request() {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  // sigwait returns nonzero on an error, so the loop ends once a signal has really been taken.
  while (sigwait(&set, &signal_number) != 0) {
  }
}
}  // namespace testnode
#endif
