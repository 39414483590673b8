// The wallet password from a file, for unattended runs (a service manager's
// credentials file), and the same reading for the API's token file. Both go
// through the wallet's secret-file reader (wallet/private_file.h).
#pragma once

#include <cstddef>
#include <string>

// At most this many bytes of a password or token file are read; a wallet
// password is at most 1024.
inline constexpr size_t PASSWORD_FILE_MAX_BYTES = 4096;

// The file's first line, its line break ("\n" or "\r\n") dropped, as UTF-8:
// a UTF-8 byte-order mark is skipped, UTF-16 with a byte-order mark (either
// order) converted. Throws
// std::runtime_error with the cause when the file is not a regular file
// (a FIFO is refused at once, never waited on), is empty or its first line
// is, is longer than PASSWORD_FILE_MAX_BYTES, cannot be read, when group or
// others may read it (POSIX), or when its first line is too long for a
// wallet password.
std::string read_password_file(const std::string& path);

// Who may not read such a file, as the programs' help states it.
inline const char* secret_file_rule(bool windows) {
  return windows ? "refused when Everyone, Users or Authenticated Users can read it"
                 : "refused when group or others can read it";
}

// The same reading for any secret kept in a file (the API's token): "what"
// names the file in the refusal ("cannot use the WHAT PATH: ..."), and a first
// line longer than max_bytes is refused with too_long.
std::string read_private_first_line(const std::string& path, const std::string& what, size_t max_bytes,
                                    const std::string& too_long);

// For a password from that file that did not open the wallet: when its line
// ends in a space or a tab, a sentence that says so (a blank at the end is
// easy to write by mistake and invisible); otherwise empty.
std::string password_file_hint(const std::string& path, const std::string& password);
