#include "wallet/password_input.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <optional>

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Switches the terminal's echo off for its lifetime and restores the saved
// mode on every way out, an exception included.
#ifdef _WIN32

// A Ctrl-C or a closed console window while echo is off: the handler puts
// the saved mode back and lets the next handler (in the end the default one,
// which ends the process) run.
HANDLE g_echo_handle = INVALID_HANDLE_VALUE;
DWORD g_echo_saved = 0;

BOOL WINAPI restore_echo_on_signal(DWORD) {
  SetConsoleMode(g_echo_handle, g_echo_saved);
  return FALSE;
}

class EchoOff {
 public:
  EchoOff() {
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    if (handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &saved_)) {
      g_echo_handle = handle_;
      g_echo_saved = saved_;
      handler_ = SetConsoleCtrlHandler(restore_echo_on_signal, TRUE) != 0;
      active_ = SetConsoleMode(handle_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
  }
  ~EchoOff() {
    if (active_) SetConsoleMode(handle_, saved_);
    if (handler_) SetConsoleCtrlHandler(restore_echo_on_signal, FALSE);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD saved_ = 0;
  bool active_ = false;
  bool handler_ = false;
};

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

#else

// A signal that ends the process while echo is off (Ctrl-C, a closed
// terminal, kill) would leave the terminal without echo for the shell and
// whatever runs next. While the prompt is up these signals are caught: the
// handler puts the saved mode back, reinstates the disposition the process
// had and raises the signal again, so that it has its usual outcome (for
// Ctrl-C, death by SIGINT: status 130 in the shell) once the handler returns.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

termios g_saved_mode{};
struct sigaction g_previous[kEndingSignalCount];
volatile sig_atomic_t g_installed[kEndingSignalCount];

void restore_echo_and_reraise(int signal_number) {
  const int saved_errno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    if (kEndingSignals[i] == signal_number && g_installed[i]) {
      sigaction(signal_number, &g_previous[i], nullptr);
      g_installed[i] = 0;
    }
  }
  // Blocked until this handler returns, then delivered under the old disposition.
  raise(signal_number);
  errno = saved_errno;
}

class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    g_saved_mode = saved_;
    struct sigaction catcher {};
    catcher.sa_handler = restore_echo_and_reraise;
    sigemptyset(&catcher.sa_mask);
    for (const int signal_number : kEndingSignals) sigaddset(&catcher.sa_mask, signal_number);
    for (size_t i = 0; i < kEndingSignalCount; ++i) {
      struct sigaction previous {};
      if (sigaction(kEndingSignals[i], nullptr, &previous) != 0) continue;
      // An ignored signal stays ignored: it cannot end the prompt.
      if (previous.sa_handler == SIG_IGN) continue;
      g_previous[i] = previous;
      g_installed[i] = sigaction(kEndingSignals[i], &catcher, nullptr) == 0;
    }
    termios quiet = saved_;
    // ECHONL too: the line break after the password is written by us.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSAFLUSH drops anything typed before the prompt; it was shown on screen.
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    for (size_t i = 0; i < kEndingSignalCount; ++i) {
      if (g_installed[i]) {
        sigaction(kEndingSignals[i], &g_previous[i], nullptr);
        g_installed[i] = 0;
      }
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

bool input_is_terminal() { return isatty(STDIN_FILENO) != 0; }

#endif

// Appends one character, wiping the old buffer whenever the string has to
// move to a larger one, so no stray copy of the password stays in freed memory.
void append_wiping(std::string& text, char c) {
  if (text.size() == text.capacity()) {
    std::string larger;
    larger.reserve(text.capacity() * 2 + 64);
    larger.assign(text);
    OPENSSL_cleanse(text.data(), text.size());
    text.swap(larger);
  }
  text.push_back(c);
}

}  // namespace

std::string prompt_password(const std::string& prompt) {
  const bool terminal = input_is_terminal();
  std::string line;
  line.reserve(128);
  {
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt is ever shown.
    std::optional<EchoOff> echo_off;
    if (terminal) echo_off.emplace();
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) {
      append_wiping(line, static_cast<char>(c));
    }
  }
  if (terminal) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return line;
}
