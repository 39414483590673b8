// Windows speaks UTF-16 through its wide functions; the programs keep text
// as UTF-8. These two are the only conversions between them.
#pragma once

#ifdef _WIN32
#include <string>

// UTF-8 to UTF-16 and back. Bytes that are not UTF-8 become U+FFFD, and
// unpaired surrogates the same on the way back.
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* wide, size_t length);
inline std::string narrow(const std::wstring& wide) { return narrow(wide.data(), wide.size()); }
#endif
