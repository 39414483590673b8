// Reading a password from the console. The only place that switches terminal
// echo; it has a POSIX and a Windows branch.
#pragma once

#include <string>

// Writes the prompt to standard output, flushes, and reads one line from
// standard input without its line feed. When standard input is a terminal the
// typed characters are not echoed and a line break is written afterwards.
// At end of input the result is empty. A line longer than a wallet password
// can be (kMaxWalletPasswordBytes) is read to its end, wiped and refused with
// std::runtime_error(PASSWORD_TOO_LONG_TEXT), never cut to fit.
std::string prompt_password(const std::string& prompt);

inline constexpr const char* PASSWORD_TOO_LONG_TEXT =
    "The password is too long: a wallet password can have at most 1024 bytes.";
