// Reading a password from the console. The only place that switches terminal
// echo; it has a POSIX and a Windows branch.
#pragma once

#include <string>

struct PasswordAnswer {
  std::string text;    // the line typed, without its line break
  bool ended = false;  // the input ended (or there is none) before a line was typed
};

// Writes the prompt and reads one line without its line break, where the
// person is: on standard input and output when both are a terminal; else on
// the controlling terminal (/dev/tty; Windows: CONIN$ and CONOUT$), so that a
// prompt is seen and answered even with output redirected to a file; else,
// with no terminal at all, the prompt on standard output and the line from
// standard input. On a terminal the typed characters are not echoed (echo is
// restored on every way out, a signal included) and a line break follows. The
// line is UTF-8: Windows reads the console as UTF-16 (ReadConsoleW) and
// converts it. At end of input the text is empty and `ended` set. A line
// longer than a wallet password can be (kMaxWalletPasswordBytes) is read to
// its end, wiped and refused with std::runtime_error(PASSWORD_TOO_LONG_TEXT),
// never cut to fit.
PasswordAnswer ask_password(const std::string& prompt);

// The same, the text alone.
std::string prompt_password(const std::string& prompt);

inline constexpr const char* PASSWORD_TOO_LONG_TEXT =
    "The password is too long: a wallet password can have at most 1024 bytes.";
