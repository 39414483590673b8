// The monitoring API's sockets: a listening TCP socket and the accepted
// connections, with waits bounded in time. The one place with the
// platform's socket calls for the miner; a POSIX and a Windows branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
using ApiSocketHandle = uintptr_t;  // SOCKET
#else
using ApiSocketHandle = int;
#endif

// One socket, closed when this goes.
class ApiSocket {
 public:
  ApiSocket() = default;
  explicit ApiSocket(ApiSocketHandle handle) : handle_(handle), open_(true) {}
  ~ApiSocket() { close(); }
  ApiSocket(ApiSocket&& other) noexcept;
  ApiSocket& operator=(ApiSocket&& other) noexcept;
  ApiSocket(const ApiSocket&) = delete;
  ApiSocket& operator=(const ApiSocket&) = delete;

  bool is_open() const { return open_; }
  void close();

  // Waits up to timeout_ms for the socket to be readable (a connection to
  // accept, bytes or the peer's close to read).
  bool wait_readable(int timeout_ms) const;
  bool wait_writable(int timeout_ms) const;
  // A connection waiting on a listening socket, else a closed ApiSocket.
  ApiSocket accept_connection() const;
  // Bytes read (0: the peer closed), -2 when none are there yet, -1 on an error.
  long receive(char* buffer, size_t size) const;
  // Bytes written, or -1 on an error (a closed peer raises no signal).
  long send_some(const char* data, size_t size) const;
  // No more sending; the peer reads the end of the answer.
  void shutdown_send() const;

 private:
  friend int poll_sockets(struct ApiPollItem* items, size_t count, int timeout_ms);
  ApiSocketHandle handle_ = 0;
  bool open_ = false;
};

// One socket of a wait on many: what to wait for, and what came.
struct ApiPollItem {
  const ApiSocket* socket = nullptr;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // bytes, a connection, the peer's close or an error
  bool writable = false;
};
// Waits up to timeout_ms for any of the sockets (POSIX poll, Winsock
// WSAPoll); the number ready, 0 when the time ran out, -1 on an error.
int poll_sockets(ApiPollItem* items, size_t count, int timeout_ms);

struct ApiListener {
  ApiSocket socket;
  int port = 0;           // the port bound (the one the system chose for port 0)
  bool loopback = false;  // the address is 127.0.0.0/8 or ::1
  std::string address;    // the address bound, numeric ("127.0.0.1", "::1")
};

// Resolves host (a name or a numeric address) and listens on its first
// address. Throws std::runtime_error with the reason when that fails.
ApiListener listen_tcp(const std::string& host, int port);
