#include "wallet/wallet_directory.h"

#include <cstdlib>

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

std::string default_wallet_directory() {
  const char* home = non_empty_env("HOME");
  if (home == nullptr) home = non_empty_env("USERPROFILE");
  // Always a forward slash: Windows accepts it, and the path stays the same text
  // on every platform.
  return std::string(home != nullptr ? home : ".") + "/.tessamar";
}

std::string wallet_file_path(const std::string& directory, const std::string& name) {
  return directory + "/wallet_" + name + ".json";
}

