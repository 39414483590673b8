#include "miner/password_file.h"

#include "wallet/pem_passphrase.h"
#include "wallet/private_file.h"
#include "wallet/secret.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot use the " + what + " " + path + ": " + why);
}

// UTF-16 text (a byte-order mark first, as Windows editors and PowerShell
// write it) as UTF-8; false when it is not well-formed UTF-16.
bool utf16_to_utf8(const std::string& bytes, bool big_endian, std::string& utf8) {
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](size_t at) {
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? at : at + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? at + 1 : at]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  utf8.reserve(bytes.size() * 3 / 2);
  for (size_t at = 0; at < bytes.size(); at += 2) {
    uint32_t code = unit(at);
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (at + 2 >= bytes.size()) return false;
      const uint32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | code >> 6);
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | code >> 12);
      utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | code >> 18);
      utf8 += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return true;
}

// The file's text as UTF-8: a UTF-8 byte-order mark dropped, UTF-16 with
// its mark (either byte order) converted. Anything else is taken as it is.
void as_utf8(std::string& content, const std::string& what, const std::string& path) {
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
    content.erase(0, 3);
    return;
  }
  const bool little = content.rfind("\xFF\xFE", 0) == 0;
  const bool big = content.rfind("\xFE\xFF", 0) == 0;
  if (!little && !big) return;
  std::string utf8;
  const bool ok = utf16_to_utf8(content.substr(2), big, utf8);
  wipe_secret(content);
  if (!ok) {
    wipe_secret(utf8);
    refuse(what, path, std::string("it begins with a UTF-16 ") + (big ? "big" : "little") +
                           "-endian byte-order mark but is not UTF-16 text after it");
  }
  content.swap(utf8);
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
  // Saved by a Windows editor or by PowerShell: the same password as typed.
  as_utf8(content, what, path);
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

std::string password_file_hint(const std::string& path, const std::string& password) {
  if (password.empty()) return {};
  const char last = password.back();
  if (last != ' ' && last != '\t') return {};
  // cmd's "echo pw > FILE" writes the blank before ">" into the file.
  return std::string("The first line of the password file ") + path + " ends in a " +
         (last == ' ' ? "space" : "tab") +
         ", which is part of the password as read; if it is not part of your password, remove it from the file "
         "(cmd's \"echo PASSWORD > FILE\" writes one: use \"echo PASSWORD> FILE\").";
}
