/*
 * Gives POSIX and Winsock sockets one interface with the same return values. listen_tcp()
 * resolves, binds and hands over a listening socket, accept_connection() takes connections from
 * it, and receive() and send_some() each make one transfer that may be partial or find nothing to
 * do. Callers therefore wait first, with poll_sockets() or the single-socket waits, and try again
 * after. An ApiSocket owns its handle as long as open_ is true, and a move passes that ownership
 * on.
 */
#include "miner/api_socket.h"

#include "platform/error_text.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Connections the system holds before they are accepted: enough for a burst
// of clients to wait for the reader instead of being refused.
constexpr int LISTEN_BACKLOG = 128;

// The system's words for the last socket call's failure ("Only one usage of
// each socket address ... is normally permitted", not a bare 10048).
std::string last_socket_error_words() { return os_error_text(last_socket_error()); }

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int poll_many(PollFd* fds, size_t count, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
int poll_one(PollFd* fd, int timeout_ms) { return poll_many(fd, 1, timeout_ms); }
void close_handle(ApiSocketHandle handle) { closesocket(static_cast<SOCKET>(handle)); }

// The local static is set once even when threads race here. A failed start is remembered too, so
// each later call throws as well.
void start_winsock() {
  // Once per process; libcurl starts it again later, which is counted.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("the system's sockets could not be started");
}
#else
using PollFd = pollfd;
// A signal cuts the wait short; it is taken up again as a whole, which is
// no later than the caller's own deadline check allows for.
int poll_many(PollFd* fds, size_t count, int timeout_ms) {
  // The bound keeps a stream of signals from holding the caller forever; after 100 interrupted
  // waits the result looks like a timeout.
  for (int tries = 0; tries < 100; ++tries) {
    const int n = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
  return 0;
}
int poll_one(PollFd* fd, int timeout_ms) { return poll_many(fd, 1, timeout_ms); }
void close_handle(ApiSocketHandle handle) { ::close(handle); }
#endif

// An error or hang-up also ends the wait with true, since poll reports those unasked; the next
// call on the socket then meets it. A failed poll gives false, like a timeout.
bool wait_for(ApiSocketHandle handle, short events, int timeout_ms) {
  PollFd fd{};
#ifdef _WIN32
  fd.fd = static_cast<SOCKET>(handle);
#else
  fd.fd = handle;
#endif
  fd.events = events;
  return poll_one(&fd, timeout_ms) > 0;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(&v6->sin6_addr, loopback, 16) == 0;
  }
  return false;
}

struct AddrinfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

// open_ alone tells who owns the handle, because 0 is a valid descriptor. Clearing it in the
// source keeps two destructors from closing one socket.
ApiSocket::ApiSocket(ApiSocket&& other) noexcept : handle_(other.handle_), open_(other.open_) {
  other.open_ = false;
}

ApiSocket& ApiSocket::operator=(ApiSocket&& other) noexcept {
  // Without this test a self-move would close the very socket it should keep.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

void ApiSocket::close() {
  if (open_) close_handle(handle_);
  open_ = false;
}

bool ApiSocket::wait_readable(int timeout_ms) const { return open_ && wait_for(handle_, POLLIN, timeout_ms); }

bool ApiSocket::wait_writable(int timeout_ms) const { return open_ && wait_for(handle_, POLLOUT, timeout_ms); }

int poll_sockets(ApiPollItem* items, size_t count, int timeout_ms) {
  std::vector<PollFd> fds(count);
  for (size_t i = 0; i < count; ++i) {
#ifdef _WIN32
    fds[i].fd = items[i].socket->open_ ? static_cast<SOCKET>(items[i].socket->handle_) : INVALID_SOCKET;
#else
    // poll skips negative descriptors, so a closed socket keeps its place in the array and fds[i]
    // still matches items[i].
    fds[i].fd = items[i].socket->open_ ? items[i].socket->handle_ : -1;
#endif
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int n = poll_many(fds.data(), count, timeout_ms);
  for (size_t i = 0; i < count; ++i) {
    // After a timeout or an error both flags are cleared, so results left from an earlier wait do
    // not linger.
    const short got = n > 0 ? fds[i].revents : 0;
    // A hang-up or an error is read as such: the next receive says which.
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    items[i].readable = (got & POLLIN) != 0 || failed;
    items[i].writable = (got & POLLOUT) != 0 || failed;
  }
  return n;
}

ApiSocket ApiSocket::accept_connection() const {
#ifdef _WIN32
  const SOCKET s = accept(static_cast<SOCKET>(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return {};
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  return ApiSocket(static_cast<ApiSocketHandle>(s));
#else
  // The flags are set in the same call, leaving no gap in which a child process could inherit the
  // connection.
  const int s = accept4(handle_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) return {};
  return ApiSocket(s);
#endif
}

// Does not look at open_, so the socket must be open. "Nothing yet" needs its own value, -2,
// because 0 already means the peer has closed.
long ApiSocket::receive(char* buffer, size_t size) const {
#ifdef _WIN32
  const int n = recv(static_cast<SOCKET>(handle_), buffer, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1;
  return n;
#else
  for (;;) {
    const ssize_t n = recv(handle_, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // Nothing there yet counts as nothing read, not as the end.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
#endif
}

// 0 means the send buffer is full: wait for writable and try again. A short count is normal; if
// 400 of 1000 bytes went out, the caller must go on from byte 400.
long ApiSocket::send_some(const char* data, size_t size) const {
#ifdef _WIN32
  const int n = send(static_cast<SOCKET>(handle_), data, static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
#else
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t n = send(handle_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
#endif
}

// Closes one direction only: what the client still sends can be read afterwards.
void ApiSocket::shutdown_send() const {
#ifdef _WIN32
  if (open_) shutdown(static_cast<SOCKET>(handle_), SD_SEND);
#else
  if (open_) shutdown(handle_, SHUT_WR);
#endif
}

ApiListener listen_tcp(const std::string& host, int port) {
#ifdef _WIN32
  start_winsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  // Owns the list from here on, so each throw below frees it; use points into it and must not
  // outlive it.
  const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
  const addrinfo* use = found;

  ApiListener listener;
  char numeric[INET6_ADDRSTRLEN] = {};
  getnameinfo(use->ai_addr, static_cast<socklen_t>(use->ai_addrlen), numeric, sizeof numeric, nullptr, 0,
              NI_NUMERICHOST);
  listener.address = numeric;
  listener.loopback = is_loopback(use->ai_addr);

#ifdef _WIN32
  const SOCKET s = socket(use->ai_family, use->ai_socktype, use->ai_protocol);
  if (s == INVALID_SOCKET) throw std::runtime_error("cannot open a socket: " + last_socket_error_words());
  listener.socket = ApiSocket(static_cast<ApiSocketHandle>(s));
  // Another program must not take over the port while the miner holds it.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(s, use->ai_addr, static_cast<int>(use->ai_addrlen)) != 0 || listen(s, LISTEN_BACKLOG) != 0) {
    throw std::runtime_error("cannot listen on " + listener.address + " port " + service + ": " +
                             last_socket_error_words());
  }
  // accept() after a wait must not hang on a connection that went away.
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_storage bound{};
  int bound_len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len);
#else
  const int s = socket(use->ai_family, use->ai_socktype | SOCK_CLOEXEC, use->ai_protocol);
  if (s < 0) throw std::runtime_error("cannot open a socket: " + last_socket_error_words());
  // Handed over before bind, so a throw below closes the socket. The error words are read while
  // the exception is built, before that close could change errno.
  listener.socket = ApiSocket(s);
  // A restarted miner may bind again while the last run's connections linger.
  const int reuse = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(s, use->ai_addr, use->ai_addrlen) != 0 || listen(s, LISTEN_BACKLOG) != 0) {
    throw std::runtime_error("cannot listen on " + listener.address + " port " + service + ": " +
                             last_socket_error_words());
  }
  // accept() after a wait must not hang on a connection that went away.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  // Asked after bind because port 0 lets the system choose; sockaddr_storage has room for either
  // address family.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len);
#endif
  if (bound.ss_family == AF_INET) {
    // The port is stored in network order: 8080 is 0x1F90, which a little-endian machine would
    // read as 0x901F, or 36895, without ntohs.
    listener.port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  } else {
    listener.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return listener;
}
