/*
 * Converts text between UTF-8 and UTF-16, asking Windows once for the size of the result and again
 * to fill a string of exactly that size.
 */
#include "platform/utf16.h"

#ifdef _WIN32

#include <climits>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

std::wstring widen(const std::string& utf8) {
  // The API takes int lengths and rejects 0; a text too long for an int comes back empty.
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), units);
  return wide;
}

std::string narrow(const wchar_t* wide, size_t length) {
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return {};
  const int units = static_cast<int>(length);
  // Units and bytes differ: a surrogate pair is 2 units in, 4 bytes out.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

#endif
