// Where wallet files live.
#pragma once

#include <string>

// The home directory ("HOME" if set and not empty, else "USERPROFILE" if set
// and not empty, else ".") followed by "/.tessamar". Creates nothing.
std::string default_wallet_directory();

// DIR + "/wallet_" + NAME + ".json", joined as plain text without any
// normalisation (a trailing slash on DIR gives a harmless doubled slash).
std::string wallet_file_path(const std::string& directory, const std::string& name);
