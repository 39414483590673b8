// The miner's monitoring API: plain HTTP on an address of the user's choice,
// off unless "--api" is given.
//   GET  /1/summary  the state as JSON
//   GET  /metrics    the same in the Prometheus text format
//   POST /1/pause    the pause of the p key
//   POST /1/resume   and its r key
// With a token every request must carry "Authorization: Bearer TOKEN";
// without one the API answers on loopback addresses only, and control
// requests from a web page (an Origin header) are refused. Each connection
// carries one request, bounded in bytes and time; a few threads of its own
// serve them, so a flood of connections costs the workers and the supervisor
// nothing but the cores those threads use.
#pragma once

#include "miner/api_address.h"
#include "miner/api_snapshot.h"
#include "miner/api_socket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
  // Connections accepted but not yet served; past it new ones are closed at once.
  static constexpr size_t WAITING_MAX = 16;
  static constexpr size_t HEADER_MAX_BYTES = 8192;
  static constexpr size_t BODY_MAX_BYTES = 1024;
  // The whole request, from its first byte to the end of the answer.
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
  };
  // The answer to one parsed request.
  Answer answer(const std::string& method, const std::string& path, const std::string& authorization,
                bool from_web_page);

  // Connections closed unserved because too many were waiting.
  uint64_t dropped() const { return dropped_.load(); }
  ApiState& state() { return state_; }

 private:
  void accept_loop();
  void handler_loop();
  void sampler_loop();
  void serve(ApiSocket connection);

  ApiConfig config_;
  ApiListener listener_;
  ApiState state_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<ApiSocket> waiting_;  // under mu_
  std::atomic<uint64_t> dropped_{0};
  std::vector<std::thread> threads_;
};

// The server "--api", "--api-token-env" and "--api-token-file" ask for,
// bound but not started. Throws ApiRefused for a setting that is refused
// (exit status 2), std::runtime_error when the address cannot be bound.
std::unique_ptr<ApiServer> open_api(const std::string& address, const std::string& token_env,
                                    const std::string& token_file, MiningState& state, int threads);
