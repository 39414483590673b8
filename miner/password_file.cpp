#include "miner/password_file.h"

#include "wallet/pem_passphrase.h"
#include "wallet/secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot use the password file " + path + ": " + why);
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string read_password_file(const std::string& path) {
  std::FILE* opened = std::fopen(path.c_str(), "rb");
  if (opened == nullptr) refuse(path, std::strerror(errno));
  const std::unique_ptr<std::FILE, FileClose> file(opened);
#ifndef _WIN32
  // Checked on the open file, so the file checked is the file read.
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) refuse(path, std::strerror(errno));
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    refuse(path, "it is readable by group or others (chmod 600 " + path + ")");
  }
#endif
  // Windows: the file's access rules come from its folder's; there is no
  // mode to check.
  std::string line;
  line.reserve(PASSWORD_FILE_MAX_BYTES + 1);
  for (int c = std::fgetc(file.get()); c != EOF && c != '\n'; c = std::fgetc(file.get())) {
    if (line.size() >= kMaxWalletPasswordBytes) {
      wipe_secret(line);
      refuse(path, "its first line is longer than a wallet password can be (" +
                       std::to_string(kMaxWalletPasswordBytes) + " bytes)");
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
