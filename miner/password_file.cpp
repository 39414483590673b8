#include "miner/password_file.h"

#include "wallet/pem_passphrase.h"
#include "wallet/private_file.h"
#include "wallet/secret.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot use the " + what + " " + path + ": " + why);
}

}  // namespace

std::string read_password_file(const std::string& path) {
  return read_private_first_line(path, "password file", kMaxWalletPasswordBytes,
                                 "its first line is longer than a wallet password can be (" +
                                     std::to_string(kMaxWalletPasswordBytes) + " bytes)");
}

std::string read_private_first_line(const std::string& path, const std::string& what, size_t max_bytes,
                                    const std::string& too_long) {
  std::string content;
  const ScopedWipe wipe_content(content);
  std::string why;
  // Room for the longest first line allowed and its line break.
  const SecretFileRules rules{std::max(PASSWORD_FILE_MAX_BYTES, max_bytes + 2)};
  switch (read_secret_file(path, rules, content, why)) {
    case ReadSecretResult::read:
      break;
    case ReadSecretResult::not_found:
      refuse(what, path, system_error_text(ENOENT));
    case ReadSecretResult::refused:
      refuse(what, path, "it " + why);
  }
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_bytes) {
    wipe_secret(line);
    refuse(what, path, too_long);
  }
  // An empty first line would go on as an empty password (a wrong one) or
  // an empty token: the file was written wrongly, and says so.
  if (line.empty()) refuse(what, path, "its first line is empty");
  return line;
}
