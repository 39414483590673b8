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
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Switches the terminal's echo off for its lifetime and restores the saved
// mode on every way out, an exception included.
#ifdef _WIN32

class EchoOff {
 public:
  EchoOff() {
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    if (handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &saved_)) {
      active_ = SetConsoleMode(handle_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
  }
  ~EchoOff() {
    if (active_) SetConsoleMode(handle_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD saved_ = 0;
  bool active_ = false;
};

bool input_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

#else

class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHONL too: the line break after the password is written by us.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSAFLUSH drops anything typed before the prompt; it was shown on screen.
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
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
