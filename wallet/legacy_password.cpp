/*
 * Opens a wallet with the password as given and, only if that is refused as incorrect, once more
 * with a legacy form of the same password. On Windows that form is made from UTF-8 through UTF-16
 * to the system's ANSI code page, and there is none when a character would be lost or no byte
 * would change; on other systems there is never one. A wallet opened the second way carries the
 * page's number, which the caller turns into a notice.
 */
#include "wallet/legacy_password.h"

#include "wallet/secret.h"

#ifdef _WIN32
#include "wallet/system_text.h"

#include <climits>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifdef _WIN32

namespace {

// The code page an older build's narrow calls used: the system locale's ANSI
// page. GetACP() gives it only to a program without an active code page of
// its own, and the programs' manifest now sets UTF-8 there.
UINT system_ansi_code_page() {
  UINT code_page = 0;
  // LOCALE_RETURN_NUMBER stores a 32-bit number in the buffer, but the size is still counted in
  // wchar_t: 4 / 2 = 2.
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&code_page), sizeof code_page / sizeof(wchar_t)) == 0 ||
      code_page == 0) {
    return GetACP();
  }
  return code_page;
}

}  // namespace

std::optional<LegacyPassword> active_code_page_password(const std::string& utf8) {
  std::wstring wide = widen(utf8);
  // Declared after wide, so it is destroyed first and clears the characters on every return below
  // while the string still exists.
  struct WipeWide {
    std::wstring& text;
    ~WipeWide() { OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t)); }
  } wipe_wide{wide};
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const UINT code_page = system_ansi_code_page();
  // UTF-8 would give back the bytes already tried, and WideCharToMultiByte fails for that page
  // when asked to report a default character.
  if (code_page == CP_UTF8) return std::nullopt;
  const int units = static_cast<int>(wide.size());
  // WC_NO_BEST_FIT_CHARS: a character the page lacks becomes the default
  // character, and is reported, instead of a look-alike.
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  // A null buffer of size 0 asks only for the byte count: "é", two bytes in UTF-8, counts as 1 in
  // page 1252.
  const int bytes = WideCharToMultiByte(code_page, flags, wide.data(), units, nullptr, 0, nullptr, &defaulted);
  if (bytes <= 0 || defaulted) return std::nullopt;
  LegacyPassword legacy;
  legacy.bytes.assign(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(code_page, flags, wide.data(), units, legacy.bytes.data(), bytes, nullptr, &defaulted) !=
          bytes ||
      defaulted || legacy.bytes == utf8) {
    wipe_secret(legacy.bytes);
    return std::nullopt;
  }
  legacy.code_page = std::to_string(code_page);
  return legacy;
}

#else

std::optional<LegacyPassword> active_code_page_password(const std::string&) { return std::nullopt; }

#endif

UnlockedWallet unlock_wallet(const std::string& directory, const std::string& name, const std::string& password,
                             const LegacyPasswordForm& legacy) {
  UnlockedWallet unlocked;
  try {
    unlocked.wallet = load_wallet(directory, name, password);
    return unlocked;
  } catch (const IncorrectPassword&) {
    std::optional<LegacyPassword> form = legacy ? legacy(password) : std::nullopt;
    // With no second form to try, the first refusal goes on to the caller unchanged.
    if (!form || form->bytes == password) throw;
    const ScopedWipe wipe(form->bytes);
    try {
      unlocked.wallet = load_wallet(directory, name, form->bytes);
    } catch (const IncorrectPassword&) {
      throw IncorrectPassword();
    }
    // Set on this path only, so that run prints the notice just for wallets that needed the second
    // form.
    unlocked.legacy_code_page = form->code_page;
    return unlocked;
  }
}

std::string legacy_password_notice(const std::string& name, const std::string& code_page, const std::string& create) {
  return "note: wallet '" + name + "' opened only with the password's code page " + code_page +
         " bytes, as an older Windows build wrote it; the same password will not open it on another system or "
         "code page.\n"
         "note: re-create it: make a new wallet with " + create +
         " (its password is kept as UTF-8, the same everywhere), mine to its address, and keep this one, with its "
         "password, until nothing more is paid to it.";
}
