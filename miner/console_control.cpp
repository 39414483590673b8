#include "miner/console_control.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

std::mutex g_keys_mu;  // restore() from the stop thread against the key thread

// Set by the signal handlers, taken by the supervisor and the key reader.
constexpr int kResized = 1;
constexpr int kContinued = 2;
std::atomic<int> g_terminal_events{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

bool take_terminal_resized() { return (g_terminal_events.fetch_and(~kResized) & kResized) != 0; }
bool take_terminal_continued() { return (g_terminal_events.fetch_and(~kContinued) & kContinued) != 0; }

#ifdef _WIN32

namespace {

HANDLE g_stop_event = nullptr;
std::atomic<DWORD> g_stop_type{0};
constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT, what Ctrl-C ends a program with

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop_type.store(type);
      SetEvent(g_stop_event);
      // The system ends the process when this returns from a close, logoff
      // or shutdown event: give the stop thread its time to finish first.
      if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

const char* event_name(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console closed";
    case CTRL_LOGOFF_EVENT: return "logoff";
    default: return "shutdown";
  }
}

}  // namespace

void watch_stop_requests(std::function<void(const StopRequest&)> on_stop) {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr) return;
  std::thread([on_stop = std::move(on_stop)] {
    WaitForSingleObject(g_stop_event, INFINITE);
    const DWORD type = g_stop_type.load();
    on_stop(StopRequest{event_name(type), static_cast<int>(kControlCExit)});
    ExitProcess(kControlCExit);
  }).detach();
  // Installed only once the thread that answers it runs.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool RawKeys::available() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

RawKeys::RawKeys() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || GetConsoleMode(in, &mode) == 0) return;
  handle_ = in;
  saved_ = mode;
  // Processed input stays on: Ctrl-C is still a control event.
  active_ = SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) != 0;
}

RawKeys::~RawKeys() { restore(); }

void RawKeys::restore() {
  std::lock_guard<std::mutex> lock(g_keys_mu);
  if (!active_ || restored_) return;
  FlushConsoleInputBuffer(static_cast<HANDLE>(handle_));
  SetConsoleMode(static_cast<HANDLE>(handle_), static_cast<DWORD>(saved_));
  restored_ = true;
}

int RawKeys::read_key(int timeout_ms) {
  if (!active_) return -1;
  HANDLE in = static_cast<HANDLE>(handle_);
  if (WaitForSingleObject(in, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  std::lock_guard<std::mutex> lock(g_keys_mu);
  if (restored_) return -1;
  INPUT_RECORD record;
  DWORD read = 0;
  if (ReadConsoleInputA(in, &record, 1, &read) == 0 || read == 0) return -1;
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return -1;
  const char c = record.Event.KeyEvent.uChar.AsciiChar;
  return c == 0 ? -1 : static_cast<unsigned char>(c);
}


// The console's standard handles are the system's to give; a program started
// without them writes nowhere, which is harmless.
void reopen_closed_standard_streams() {}

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void watch_terminal_events() {}

bool standard_stream_on_journal(int) { return false; }

void RawKeys::reapply() {}

#else

namespace {

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGQUIT";
  }
}

}  // namespace

void watch_stop_requests(std::function<void(const StopRequest&)> on_stop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // The terminal's other two (it hung up; the quit key): the terminal is given
  // back and the summary written before the signal takes its usual course.
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGQUIT);
  // Blocked here, so in every thread started from now on; the watcher takes
  // them with sigwait, outside any signal handler.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread watcher;
  try {
    watcher = std::thread([stops, on_stop = std::move(on_stop)] {
    int signal_number = 0;
    while (sigwait(&stops, &signal_number) != 0) {
    }
    on_stop(StopRequest{signal_name(signal_number), 128 + signal_number});
    // End the way the signal would have: the parent sees it (a shell
    // reports 130 or 143).
    signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
    });
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    throw;
  }
  watcher.detach();
}

bool RawKeys::available() {
  if (isatty(STDIN_FILENO) == 0) return false;
  // A terminal that is not the controlling one (-1) has no foreground to
  // keep to; on the controlling one only the foreground may read.
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground == -1 || foreground == getpgrp();
}

RawKeys::RawKeys() {
  static_assert(sizeof(termios) <= sizeof saved_, "room for the saved terminal mode");
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  std::memcpy(saved_, &mode, sizeof mode);
  termios raw = mode;
  // ISIG stays: Ctrl-C still raises SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // A process sent to the background must not be stopped for touching the
  // terminal: its reads then fail and the keys go quiet.
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawKeys::~RawKeys() { restore(); }

void RawKeys::restore() {
  std::lock_guard<std::mutex> lock(g_keys_mu);
  if (!active_ || restored_) return;
  termios mode{};
  std::memcpy(&mode, saved_, sizeof mode);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);  // and drop what was typed but not read
  restored_ = true;
}

int RawKeys::read_key(int timeout_ms) {
  if (!active_) return -1;
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&fd, 1, timeout_ms);
  if (ready <= 0) return -1;
  unsigned char c = 0;
  ssize_t got = -1;
  if ((fd.revents & POLLIN) != 0) {
    std::lock_guard<std::mutex> lock(g_keys_mu);
    if (restored_) return -1;
    got = read(STDIN_FILENO, &c, 1);
  }
  if (got != 1) {
    // The terminal went away (or the process went to the background): wait
    // out the time instead of spinning on an input that has ended.
    usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return -1;
  }
  return c;
}

int terminal_columns() {
  if (isatty(STDOUT_FILENO) == 0) return 0;
  winsize size{};
  // A terminal that does not tell its size (a pseudo-terminal nobody sized)
  // is taken as the usual 80 columns.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

bool standard_stream_on_journal(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr || std::strlen(value) > 64) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

namespace {

extern "C" void on_terminal_signal(int signal_number) {
  g_terminal_events.fetch_or(signal_number == SIGWINCH ? kResized : kContinued);
}

}  // namespace

void watch_terminal_events() {
  struct sigaction action {};
  action.sa_handler = on_terminal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
  sigaction(SIGCONT, &action, nullptr);
}

void RawKeys::reapply() {
  std::lock_guard<std::mutex> lock(g_keys_mu);
  if (!active_ || restored_) return;
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground != -1 && foreground != getpgrp()) return;  // fg will continue it again
  termios raw{};
  std::memcpy(&raw, saved_, sizeof raw);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void reopen_closed_standard_streams() {
  // open() takes the lowest free descriptor: each closed one of 0, 1 and 2 is
  // filled in order, before any file or socket of the miner could land there
  // and receive the console's lines.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

#endif
