/*
 * Fetches the last error code of a system or socket call and turns such a code into words. On
 * Windows os_error_text tries the system's message table, then winsock_words, then the bare
 * number; on POSIX it tries strerror, then the number. The code should be fetched right after the
 * failing call, since a later call may overwrite it.
 */
#include "platform/error_text.h"

#include "platform/utf16.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#endif

#ifdef _WIN32

namespace {

// The socket errors a user meets, for systems whose message table lacks the
// Winsock texts (Wine's, some trimmed Windows images): Windows' own words.
const char* winsock_words(unsigned long code) {
  // Null means the code is not in this table, and os_error_text then falls back to the number.
  switch (code) {
    case WSAEACCES: return "An attempt was made to access a socket in a way forbidden by its access permissions";
    case WSAEADDRINUSE:
      return "Only one usage of each socket address (protocol/network address/port) is normally permitted";
    case WSAEADDRNOTAVAIL: return "The requested address is not valid in its context";
    case WSAECONNREFUSED:
      return "No connection could be made because the target machine actively refused it";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host";
    case WSAENETUNREACH: return "A socket operation was attempted to an unreachable network";
    case WSAETIMEDOUT:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time, or established connection failed because connected host has failed to respond";
    case WSAEAFNOSUPPORT: return "An address incompatible with the requested protocol was used";
    default: return nullptr;
  }
}

}  // namespace

unsigned long last_os_error() { return GetLastError(); }
unsigned long last_socket_error() { return static_cast<unsigned long>(WSAGetLastError()); }

std::string os_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // because no arguments are passed for them.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string utf8 = text != nullptr ? narrow(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  // The system's sentences end in a full stop and a line break; the text
  // goes inside a longer message.
  while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ' || utf8.back() == '.')) {
    utf8.pop_back();
  }
  // Empty when the system has no message or the trimming left nothing. A code unknown to both
  // sources, say 99999, becomes "error 99999".
  if (utf8.empty()) {
    const char* words = winsock_words(code);
    utf8 = words != nullptr ? words : "error " + std::to_string(code);
  }
  return utf8;
}

#else

// POSIX socket calls report through errno as well, so both functions read the same variable.
unsigned long last_os_error() { return static_cast<unsigned long>(errno); }
unsigned long last_socket_error() { return static_cast<unsigned long>(errno); }

std::string os_error_text(unsigned long code) {
  const char* text = std::strerror(static_cast<int>(code));
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

#endif
