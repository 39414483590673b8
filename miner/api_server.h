// The miner's monitoring API: plain HTTP on an address of the user's choice,
// off unless "--api" is given.
//   GET  /1/summary  the state as JSON
//   GET  /metrics    the same in the Prometheus text format
//   GET  /health     200 while mining or paused by the user, 503 while
//                    nothing can be mined, with the reason
//   HEAD             of each GET: the same status and head, no body
//   POST /1/pause    the pause of the p key
//   POST /1/resume   and its r key
//   GET  /           a dashboard page for a browser (miner/dashboard.html),
//                    served without the token: it holds nothing of the run,
//                    and its script sends the token the user types in
// With a token every request must carry "Authorization: Bearer TOKEN";
// without one the API answers on loopback addresses only, to requests that
// name a loopback host (no DNS rebinding), and control requests from a web
// page of another origin are refused. Each connection carries one request,
// bounded in bytes and time. One thread reads the requests of all the
// connections at once (poll); only whole, admitted requests reach the
// handlers, so slow or unauthorized clients cannot take their places. A
// flood of connections costs the workers and the supervisor nothing but
// the cores these threads use.
#pragma once

#include "miner/api_address.h"
#include "miner/api_snapshot.h"
#include "miner/api_socket.h"
#include "miner/dashboard.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A configuration the miner refuses to start with (exit status 2).
struct ApiRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The token in the environment variable, or the first line of the file
// (refused when group or others can read it). Throws ApiRefused with the reason.
std::string api_token_from_environment(const std::string& variable);
std::string api_token_from_file(const std::string& path);

// True when the header is "Bearer " and the token; compared in constant time.
bool api_token_matches(const std::string& authorization, const std::string& token);

class ApiServer {
 public:
  static constexpr int HANDLER_THREADS = 2;
  // Whole requests waiting for a handler; past it they are answered 503.
  static constexpr size_t WAITING_MAX = 16;
  // Connections whose request is being read (or whose refusal is being
  // sent); a new one past it pushes out the oldest.
  static constexpr size_t READING_MAX = 64;
  static constexpr size_t HEADER_MAX_BYTES = 8192;
  static constexpr size_t BODY_MAX_BYTES = 1024;
  // From the connection to the end of the request's head, and of its body.
  static constexpr int HEAD_TIME_LIMIT_MS = 1000;
  static constexpr int BODY_TIME_LIMIT_MS = 2000;
  // For a refusal to be sent and the client's last bytes read.
  static constexpr int REFUSAL_TIME_LIMIT_MS = 1000;
  // The whole request, from the connection to the end of the answer.
  static constexpr int REQUEST_TIME_LIMIT_MS = 5000;

  // Binds. Throws ApiRefused for a public address without a token, and
  // std::runtime_error when the address cannot be bound.
  ApiServer(const ApiConfig& config, MiningState& state, int threads);
  ~ApiServer();  // stops and joins its threads
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Starts the sampler, the acceptor and the handlers. Throws
  // std::system_error when the system refuses a thread (those started stop
  // with the server).
  void start();
  void stop();

  int port() const { return listener_.port; }
  // "http://127.0.0.1:8080/" (IPv6 in brackets).
  std::string url() const;

  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string extra_headers;  // whole lines, each ending in "\r\n"
    bool head_only = false;     // HEAD: the head as for GET (its Content-Length too), no body
  };
  // The answer to one parsed request. from_web_page: it came from a page
  // of another origin (its Origin or Sec-Fetch-Site says so).
  Answer answer(const std::string& method, const std::string& path, const std::string& authorization,
                bool from_web_page);

  // A request's head as the API reads it.
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> fetch_site;  // Sec-Fetch-Site, in lower case
    size_t content_length = 0;
  };

  // Connections closed unserved because too many were being read or waiting.
  uint64_t dropped() const { return dropped_.load(); }
  ApiState& state() { return state_; }

 private:
  struct Reading;
  struct Admitted;
  void read_loop();
  void handler_loop();
  void sampler_loop();
  // A whole head: false with the refusal when it is not served.
  bool admit(const Request& request, Answer& refusal) const;
  bool loopback_host(const std::string& host) const;
  bool own_origin(const std::string& origin) const;
  bool from_web_page(const Request& request) const;
  void serve(Admitted& admitted);
  Answer dashboard_answer(const std::string& method) const;

  ApiConfig config_;
  DashboardPage dashboard_;
  ApiListener listener_;
  ApiState state_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Admitted>> waiting_;  // under mu_
  std::atomic<uint64_t> dropped_{0};
  std::vector<std::thread> threads_;
};

// The server "--api", "--api-token-env" and "--api-token-file" ask for,
// bound but not started. Throws ApiRefused for a setting that is refused
// (exit status 2), std::runtime_error when the address cannot be bound.
std::unique_ptr<ApiServer> open_api(const std::string& address, const std::string& token_env,
                                    const std::string& token_file, MiningState& state, int threads);
