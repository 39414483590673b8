/*
 * Copies environment values and arguments into owned UTF-8 strings, through widen and narrow on
 * Windows and byte for byte on POSIX, where the console object does nothing.
 */
#include "wallet/system_text.h"

#include <climits>
#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifdef _WIN32

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = widen(name);
  if (wide_name.empty()) return std::nullopt;
  // The size asked for includes the terminating NUL; a value that changes
  // in between is asked for again.
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Zero comes back for an empty value too, so a stale not-found error would make a set variable
    // look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    // On success n excludes the NUL: 300 characters give 301 first, then 300 in the regrown
    // buffer.
    if (n < value.size()) return narrow(value.data(), n);
    value.assign(n, L'\0');
  }
  return std::nullopt;
}

Utf8Arguments::Utf8Arguments(int argc, wchar_t** argv) {
  for (int i = 0; i < argc; ++i) texts_.push_back(argv[i] == nullptr ? std::string() : narrow(argv[i], wcslen(argv[i])));
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

Utf8Console::Utf8Console() : saved_(GetConsoleOutputCP()) {
  if (saved_ != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  // Zero means the query failed, so there is no code page to restore.
  if (saved_ != 0 && saved_ != CP_UTF8) SetConsoleOutputCP(saved_);
}

#else

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  // Only once texts_ is complete: growing it moves the strings, and short ones keep their
  // characters inside the object.
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

#endif
