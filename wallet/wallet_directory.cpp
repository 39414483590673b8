#include "wallet/wallet_directory.h"

#include <cstdlib>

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
  return derive_wallet_directory(std::getenv("HOME"), std::getenv("USERPROFILE"));
}

std::string wallet_file_path(const std::string& directory, const std::string& name) {
  return directory + "/wallet_" + name + ".json";
}

