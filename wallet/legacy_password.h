// Wallets made by Windows builds that read the password as code-page text.
// Such a build encrypted the key under the password's bytes in the system's
// active code page (Windows-1252 "pässwörd" is 70 e4 73 73 77 f6 72 64),
// where every other path and platform uses UTF-8. Opening falls back to those
// bytes, and the owner is told to move to a wallet made under UTF-8.
#pragma once

#include "wallet/wallet.h"

#include <functional>
#include <optional>
#include <string>

struct LegacyPassword {
  std::string bytes;      // the password as the old build passed it on
  std::string code_page;  // how the notice names it, e.g. "1252"
};

// The password's form in an older encoding, or none where there is no
// other form to try.
using LegacyPasswordForm = std::function<std::optional<LegacyPassword>(const std::string& utf8)>;

// Windows: the password in the system locale's ANSI code page, the one an
// older build without a manifest ran in (GetACP() is UTF-8 under the
// programs' manifest now), only when that differs from the UTF-8 bytes and every character
// has its own place in the page (one that falls back to "?" or a look-alike
// was never typable as itself there). Elsewhere none: no build on another
// system read passwords that way.
std::optional<LegacyPassword> active_code_page_password(const std::string& utf8);

struct UnlockedWallet {
  Wallet wallet;
  std::optional<std::string> legacy_code_page;  // set when only the legacy form opened it
};

// load_wallet with the password; when that is an incorrect password and the
// password has a legacy form, load_wallet with that. Throws what the first
// attempt threw when the second does not open it either.
UnlockedWallet unlock_wallet(const std::string& directory, const std::string& name, const std::string& password,
                             const LegacyPasswordForm& legacy = active_code_page_password);

// The lines for the owner of a wallet that opened only under its legacy form:
// what happened and how to get a wallet that opens everywhere. `create` is
// the command that makes a new one, e.g. "velquor-wallet create NEWNAME".
std::string legacy_password_notice(const std::string& name, const std::string& code_page, const std::string& create);
