#include "wallet/password_input.h"

#include "wallet/pem_passphrase.h"
#include "wallet/secret.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>

#include <atomic>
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

// Ctrl-C or Ctrl-Break at the prompt ends the process from a thread of the
// system's; the handler first gives the console its mode back, or the
// console would stay without echo after the miner is gone. Only one prompt
// is open at a time, so one saved mode serves.
HANDLE g_console = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
std::atomic<bool> g_echo_off{false};

BOOL WINAPI restore_on_break(DWORD event) {
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) &&
      g_echo_off.exchange(false)) {
    SetConsoleMode(g_console, g_saved_mode);
  }
  return FALSE;  // and on to the default handler, which ends the process
}

class EchoOff {
 public:
  EchoOff() {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &saved)) return;
    g_console = handle;
    g_saved_mode = saved;
    handler_ = SetConsoleCtrlHandler(restore_on_break, TRUE) != 0;
    g_echo_off = SetConsoleMode(handle, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() {
    if (g_echo_off.exchange(false)) SetConsoleMode(g_console, g_saved_mode);
    if (handler_) SetConsoleCtrlHandler(restore_on_break, FALSE);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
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
    wipe_secret(text);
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
    // The rest of a line over the limit is read and dropped, so that it is
    // not taken for the next answer.
    for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) {
      if (line.size() <= kMaxWalletPasswordBytes) append_wiping(line, static_cast<char>(c));
    }
  }
  if (terminal) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (line.size() > kMaxWalletPasswordBytes) {
    wipe_secret(line);
    throw std::runtime_error(PASSWORD_TOO_LONG_TEXT);
  }
  return line;
}
