#include "wallet/password_input.h"

#include "wallet/pem_passphrase.h"
#include "wallet/secret.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include "wallet/system_text.h"

#include <atomic>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Appends one character, wiping the old buffer whenever the string has to
// move to a larger one, so no stray copy of the password stays in freed memory.
template <typename Text, typename Char>
void append_wiping(Text& text, Char c) {
  if (text.size() == text.capacity()) {
    Text larger;
    larger.reserve(text.capacity() * 2 + 64);
    larger.assign(text);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(Char));
    text.clear();
    text.swap(larger);
  }
  text.push_back(c);
}

[[noreturn]] void refuse_too_long(std::string& line) {
  wipe_secret(line);
  throw std::runtime_error(PASSWORD_TOO_LONG_TEXT);
}

#ifdef _WIN32

// Switches the console's echo off for its lifetime and restores the saved
// mode on every way out, an exception included. Ctrl-C or Ctrl-Break at the
// prompt ends the process from a thread of the system's; the handler first
// gives the console its mode back, or the console would stay without echo
// after the program is gone. Only one prompt is open at a time, so one saved
// mode serves.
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
  explicit EchoOff(HANDLE input) {
    DWORD saved = 0;
    if (!GetConsoleMode(input, &saved)) return;
    g_console = input;
    g_saved_mode = saved;
    handler_ = SetConsoleCtrlHandler(restore_on_break, TRUE) != 0;
    // Line input, so that the line is edited and ended by the console.
    const DWORD quiet = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    g_echo_off = SetConsoleMode(input, quiet) != 0;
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

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The console the person sits at: standard input and output when both are
// it, else the process's console opened by name.
struct Console {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  bool owned = false;
  Console() {
    HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE std_out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (is_console(std_in) && is_console(std_out)) {
      in = std_in;
      out = std_out;
      return;
    }
    in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    owned = true;
    if (!is_console(in) || !is_console(out)) close();
  }
  ~Console() { close(); }
  void close() {
    if (owned) {
      if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
      if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }
    in = out = INVALID_HANDLE_VALUE;
    owned = false;
  }
  bool usable() const { return in != INVALID_HANDLE_VALUE; }
  void write(const std::string& utf8) const {
    const std::wstring wide = widen(utf8);
    DWORD written = 0;
    if (!wide.empty()) WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
};

// One line from the console as UTF-16, converted to UTF-8 at its end.
PasswordAnswer read_console_line(const Console& console) {
  PasswordAnswer answer;
  std::wstring line;
  line.reserve(128);
  struct WipeWide {
    std::wstring& text;
    ~WipeWide() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    }
  } wipe_line{line};
  bool too_long = false;
  bool complete = false;
  while (!complete) {
    wchar_t chunk[64];
    DWORD got = 0;
    if (!ReadConsoleW(console.in, chunk, 64, &got, nullptr) || got == 0) break;
    for (DWORD i = 0; i < got && !complete; ++i) {
      if (chunk[i] == L'\n') complete = true;
      // Every UTF-16 unit is at least one UTF-8 byte: more units than bytes
      // allowed is too long whatever they are.
      else if (line.size() <= kMaxWalletPasswordBytes) append_wiping(line, chunk[i]);
      else too_long = true;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  // Ctrl-Z first on a line is the console's end of input.
  if (!complete || (!line.empty() && line.front() == L'\x1a')) {
    answer.ended = true;
    return answer;
  }
  answer.text = narrow(line);
  if (too_long || answer.text.size() > kMaxWalletPasswordBytes) refuse_too_long(answer.text);
  return answer;
}

// Without a console: the bytes of standard input as they are, up to a line feed.
PasswordAnswer read_input_line() {
  PasswordAnswer answer;
  answer.text.reserve(128);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  bool complete = false;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !ReadFile(input, &c, 1, &got, nullptr) || got == 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    if (answer.text.size() <= kMaxWalletPasswordBytes) append_wiping(answer.text, c);
  }
  if (!answer.text.empty() && answer.text.back() == '\r') answer.text.pop_back();
  answer.ended = !complete && answer.text.empty();
  if (answer.text.size() > kMaxWalletPasswordBytes) refuse_too_long(answer.text);
  return answer;
}

PasswordAnswer ask(const std::string& prompt) {
  Console console;
  if (!console.usable()) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    return read_input_line();
  }
  // What the program wrote before goes out first.
  std::fflush(stdout);
  PasswordAnswer answer;
  {
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt is ever shown.
    EchoOff echo_off(console.in);
    console.write(prompt);
    answer = read_console_line(console);
  }
  console.write("\r\n");
  return answer;
}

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
volatile sig_atomic_t g_terminal_fd = -1;
struct sigaction g_previous[kEndingSignalCount];
volatile sig_atomic_t g_installed[kEndingSignalCount];

void restore_echo_and_reraise(int signal_number) {
  const int saved_errno = errno;
  if (g_terminal_fd >= 0) tcsetattr(g_terminal_fd, TCSANOW, &g_saved_mode);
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

// Switches the terminal's echo off for its lifetime and restores the saved
// mode on every way out, an exception included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    g_saved_mode = saved_;
    g_terminal_fd = fd;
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
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < kEndingSignalCount; ++i) {
      if (g_installed[i]) {
        sigaction(kEndingSignals[i], &g_previous[i], nullptr);
        g_installed[i] = 0;
      }
    }
    g_terminal_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Where the prompt goes and the line comes from.
struct Console {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  bool terminal = false;  // `in` is a terminal: echo goes off
  bool owned = false;     // the controlling terminal, opened here
  Console() {
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
      terminal = true;
      return;
    }
    // O_NOCTTY: only the terminal the process already has is opened.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      in = out = tty;
      terminal = owned = true;
      return;
    }
    terminal = isatty(STDIN_FILENO) != 0;
  }
  ~Console() {
    if (owned) close(in);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  void write(const std::string& text) const {
    if (out == STDOUT_FILENO) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    } else {
      write_all(out, text);
    }
  }
};

PasswordAnswer ask(const std::string& prompt) {
  Console console;
  // What the program wrote before goes out first.
  std::fflush(stdout);
  PasswordAnswer answer;
  answer.text.reserve(128);
  bool complete = false;
  {
    // Echo goes off before the prompt appears, so nothing typed after the
    // prompt is ever shown.
    std::optional<EchoOff> echo_off;
    if (console.terminal) echo_off.emplace(console.in);
    console.write(prompt);
    // Byte by byte, so that nothing after the line is taken from the input
    // (a second prompt reads the next line). The rest of a line over the
    // limit is read and dropped, so that it is not taken for the next answer.
    for (;;) {
      char c = 0;
      const ssize_t n = read(console.in, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n') {
        complete = true;
        break;
      }
      if (answer.text.size() <= kMaxWalletPasswordBytes) append_wiping(answer.text, c);
    }
  }
  if (console.terminal) console.write("\n");
  answer.ended = !complete && answer.text.empty();
  if (answer.text.size() > kMaxWalletPasswordBytes) refuse_too_long(answer.text);
  return answer;
}

#endif

}  // namespace

PasswordAnswer ask_password(const std::string& prompt) { return ask(prompt); }

std::string prompt_password(const std::string& prompt) { return ask(prompt).text; }
