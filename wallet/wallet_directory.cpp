#include "wallet/wallet_directory.h"

#include "wallet/system_text.h"

#include <cstdlib>
#include <string_view>

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::string derive_wallet_directory(const char* home, const char* userprofile) {
  const char* base = is_set(home) ? home : is_set(userprofile) ? userprofile : ".";
  // Always a forward slash: Windows accepts it, and the path stays the same text
  // on every platform.
  return std::string(base) + "/.tessamar";
}

std::string default_wallet_directory() {
  // In UTF-8 on every system: on Windows a profile folder outside the code
  // page would otherwise come back as question marks.
  const std::optional<std::string> home = environment_variable("HOME");
  const std::optional<std::string> userprofile = environment_variable("USERPROFILE");
  return derive_wallet_directory(home ? home->c_str() : nullptr, userprofile ? userprofile->c_str() : nullptr);
}

std::string wallet_file_path(const std::string& directory, const std::string& name) {
  return directory + "/wallet_" + name + ".json";
}


namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The name as a message shows it: control characters as \xNN, so that they
// neither act on the terminal nor hide.
std::string shown_name(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte)) {
      shown += "\\x";
      shown += digits[byte >> 4];
      shown += digits[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string wallet_name_problem(const std::string& name) {
  bool bad = false;
  for (const char c : name) {
    if (is_control(static_cast<unsigned char>(c)) || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      bad = true;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) bad = true;
  if (!bad) return {};
  return std::string("a wallet name cannot contain ") + WALLET_NAME_FORBIDDEN_TEXT +
         " or control characters, nor end in a dot or a space (the wallet file must keep its name on every "
         "system): " + shown_name(name);
}

std::optional<BareWalletName> bare_wallet_name(const std::string& name) {
  BareWalletName bare;
  bare.name = name;
  const size_t separator = name.find_last_of("/\\");
  if (separator != std::string::npos) {
    bare.directory = name.substr(0, separator);
    // "C:\" and "/" stay whole: they are a folder, not a name without one.
    if (bare.directory.empty() || (bare.directory.size() == 2 && bare.directory[1] == ':')) bare.directory += name[separator];
    bare.name = name.substr(separator + 1);
  }
  if (ends_with(bare.name, ".json")) bare.name.resize(bare.name.size() - 5);
  if (bare.name.rfind("wallet_", 0) == 0) bare.name.erase(0, 7);
  if (bare.name == name || bare.name.empty() || !wallet_name_problem(bare.name).empty()) return std::nullopt;
  return bare;
}

std::string quoted_argument(const std::string& text) {
#ifdef _WIN32
  // cmd and PowerShell both take a double-quoted argument whole; a path
  // cannot hold a double quote.
  if (!text.empty() && text.find_first_of(" \t&()[]{}^=;!'+,`~%$@#") == std::string::npos) return text;
  return "\"" + text + "\"";
#else
  if (!text.empty() &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") ==
          std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
#endif
}
