// The system's own words for a failed call, for messages a user reads:
// strerror on POSIX; on Windows FormatMessageW of the error code, as UTF-8.
#pragma once

#include <string>

// The code of the calling thread's last failure: errno on POSIX,
// GetLastError() on Windows.
unsigned long last_os_error();
// The same for a socket call: errno on POSIX, WSAGetLastError() on Windows.
unsigned long last_socket_error();

// The sentence for a code of last_os_error() or last_socket_error(), without
// its final full stop and line break; "error N" when the system has none.
std::string os_error_text(unsigned long code);
