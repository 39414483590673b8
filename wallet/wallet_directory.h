// Where wallet files live.
#pragma once

#include <string>

// home or else userprofile (each only when set and not empty; either pointer
// may be null, a variable not set) or else ".", followed by "/.tessamar".
std::string derive_wallet_directory(const char* home, const char* userprofile);

// The same from the environment: the home directory ("HOME" if set and not
// empty, else "USERPROFILE" if set and not empty, else ".") followed by
// "/.tessamar". Creates nothing. The miner and velquor-wallet both use it.
std::string default_wallet_directory();

// DIR + "/wallet_" + NAME + ".json", joined as plain text without any
// normalisation (a trailing slash on DIR gives a harmless doubled slash).
std::string wallet_file_path(const std::string& directory, const std::string& name);

// True when the name has no path separator ('/', or '\\' which is one on
// Windows), so that the wallet file stays inside the wallet directory: a name
// such as "a/../../x" would reach outside it. The command lines treat any
// other name as a usage error.
inline bool is_plain_wallet_name(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos;
}
