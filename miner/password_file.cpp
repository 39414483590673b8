/*
 * Reads a secret from the first line of a file, byte by byte, and turns a refusal into an
 * exception that names the file and the reason. The password reader only supplies its own limit
 * and wording to the general reader. The file is opened first, then checked where POSIX modes
 * exist, and only then read.
 */
#include "miner/password_file.h"

#include "wallet/pem_passphrase.h"
#include "wallet/secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot use the " + what + " " + path + ": " + why);
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string read_password_file(const std::string& path) {
  return read_private_first_line(path, "password file", kMaxWalletPasswordBytes,
                                 "its first line is longer than a wallet password can be (" +
                                     std::to_string(kMaxWalletPasswordBytes) + " bytes)");
}

std::string read_private_first_line(const std::string& path, const std::string& what, size_t max_bytes,
                                    const std::string& too_long) {
  std::FILE* opened = std::fopen(path.c_str(), "rb");
  if (opened == nullptr) refuse(what, path, std::strerror(errno));
  const std::unique_ptr<std::FILE, FileClose> file(opened);
#ifndef _WIN32
  // Checked on the open file, so the file checked is the file read.
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) refuse(what, path, std::strerror(errno));
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    refuse(what, path, "it is readable by group or others (chmod 600 " + path + ")");
  }
#endif
  // Windows: the file's access rules come from its folder's; there is no
  // mode to check.
  std::string line;
  // Reserved up front so that a line within this size never makes the string reallocate and leave
  // pieces of the secret in freed memory.
  line.reserve(std::min(max_bytes, PASSWORD_FILE_MAX_BYTES) + 1);
  for (int c = std::fgetc(file.get()); c != EOF && c != '\n'; c = std::fgetc(file.get())) {
    // Tested before the byte is added: with a limit of 1024, the 1025th byte is refused. The wipe
    // must come first because refuse does not return.
    if (line.size() >= max_bytes) {
      wipe_secret(line);
      refuse(what, path, too_long);
    }
    line.push_back(static_cast<char>(c));
  }
  // An empty first line comes back as an empty string, without a throw.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
