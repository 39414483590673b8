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

#include <optional>

// The characters a wallet name cannot hold, as a message lists them.
inline constexpr const char* WALLET_NAME_FORBIDDEN_TEXT = "\\ / : * ? \" < > |";

// Empty when the name can name a wallet file on every system, so that the
// file keeps its name when it is copied to another: no path separator (a name
// such as "a/../../x" would reach outside the directory), none of the
// characters Windows keeps for itself (on NTFS "a:b" names a hidden stream of
// the file "a"), no control character, no trailing dot or space (Windows drops
// them). Otherwise the refusal, naming the characters and showing the name
// with control characters escaped.
std::string wallet_name_problem(const std::string& name);

// What a user meant who gave a wallet's file name or path where its bare name
// belongs: "wallet_x", "x.json", "DIR/wallet_x.json" (either separator) mean
// the wallet "x" (in the directory "DIR"). None when the name does not look
// like that, or nothing would be left of it.
struct BareWalletName {
  std::string directory;  // the folder part of a path, empty when none was given
  std::string name;
};
std::optional<BareWalletName> bare_wallet_name(const std::string& name);

// The text as one argument of a command the user may paste: as it is when it
// needs no quotes, else in double quotes (Windows) or single quotes (POSIX).
std::string quoted_argument(const std::string& text);
