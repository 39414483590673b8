#include "miner/api_server.h"

#include "miner/api_address.h"
#include "miner/api_render.h"
#include "miner/password_file.h"
#include "miner/console.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t TOKEN_MAX_BYTES = 1024;
constexpr auto SAMPLE_INTERVAL = std::chrono::seconds(1);
constexpr int ACCEPT_WAIT_MS = 200;

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

ApiServer::Answer error_answer(int status, const std::string& message) {
  ApiServer::Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = nlohmann::json{{"error", message}}.dump() + "\n";
  return a;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// A token must travel in a header: visible ASCII, no spaces.
void check_token(const std::string& token, const std::string& where) {
  if (token.empty()) throw ApiRefused("the API token " + where + " is empty");
  if (token.size() > TOKEN_MAX_BYTES) {
    throw ApiRefused("the API token " + where + " is longer than " + std::to_string(TOKEN_MAX_BYTES) + " bytes");
  }
  for (char c : token) {
    if (c <= 0x20 || c > 0x7e) {
      throw ApiRefused("the API token " + where + " may hold only visible ASCII characters, no spaces");
    }
  }
}

struct Request {
  std::string method;
  std::string path;
  std::string authorization;
  bool from_web_page = false;
};

// Sends everything before the deadline; false when the peer went or time ran out.
bool send_all(const ApiSocket& socket, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !socket.wait_writable(static_cast<int>(left))) return false;
    const long n = socket.send_some(data.data() + sent, data.size() - sent);
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What the client still sends after its answer is read and dropped for a
// moment (at most this much), so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr size_t LINGER_MAX_BYTES = 64 * 1024;
constexpr int LINGER_MAX_MS = 500;

void send_answer(const ApiSocket& socket, const ApiServer::Answer& a, Clock::time_point deadline) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  head += "Content-Type: " + a.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  head += a.extra_headers;
  head += "\r\n";
  if (!send_all(socket, head + a.body, deadline)) return;
  socket.shutdown_send();
  const auto linger_end = Clock::now() + std::chrono::milliseconds(LINGER_MAX_MS);
  char buffer[4096];
  for (size_t dropped = 0; dropped < LINGER_MAX_BYTES;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - Clock::now()).count();
    if (left <= 0 || !socket.wait_readable(static_cast<int>(left))) return;
    const long n = socket.receive(buffer, sizeof buffer);
    if (n == -2) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

std::string api_token_from_environment(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) throw ApiRefused("the API token variable " + variable + " is not set");
  const std::string token = value;
  check_token(token, "in " + variable);
  return token;
}

std::string api_token_from_file(const std::string& path) {
  std::string token;
  try {
    token = read_private_first_line(path, "API token file", TOKEN_MAX_BYTES,
                                    "its first line is longer than " + std::to_string(TOKEN_MAX_BYTES) + " bytes");
  } catch (const std::runtime_error& e) {
    throw ApiRefused(e.what());
  }
  check_token(token, "in " + path);
  return token;
}

bool api_token_matches(const std::string& authorization, const std::string& token) {
  // Digests of equal length, compared in constant time: neither the token's
  // bytes nor its length can be found by timing the answers.
  static const std::string scheme = "bearer ";
  const bool scheme_ok =
      authorization.size() > scheme.size() && lower(authorization.substr(0, scheme.size())) == scheme;
  const std::string given = scheme_ok ? authorization.substr(scheme.size()) : std::string();
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  return scheme_ok && !token.empty() && CRYPTO_memcmp(a, b, sizeof a) == 0;
}

ApiServer::ApiServer(const ApiConfig& config, MiningState& state, int threads)
    : config_(config), state_(state, threads) {
  listener_ = listen_tcp(config.host, config.port);
  if (!listener_.loopback && config.token.empty()) {
    listener_.socket.close();
    throw ApiRefused("refusing to serve the API on " + listener_.address +
                     ", which is not a loopback address, without a token: give --api-token-env VAR or "
                     "--api-token-file PATH");
  }
}

ApiServer::~ApiServer() { stop(); }

std::string ApiServer::url() const {
  const bool v6 = listener_.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + listener_.address + "]" : listener_.address) + ":" + std::to_string(port()) + "/";
}

void ApiServer::start() {
  threads_.emplace_back([this] { sampler_loop(); });
  for (int i = 0; i < HANDLER_THREADS; ++i) threads_.emplace_back([this] { handler_loop(); });
  threads_.emplace_back([this] { accept_loop(); });
}

void ApiServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  waiting_.clear();
}

void ApiServer::sampler_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    state_.sample();
    lock.lock();
    wake_.wait_for(lock, SAMPLE_INTERVAL, [this] { return stopping_.load(); });
  }
}

void ApiServer::accept_loop() {
  while (!stopping_.load()) {
    if (!listener_.socket.wait_readable(ACCEPT_WAIT_MS)) continue;
    ApiSocket connection = listener_.socket.accept_connection();
    if (!connection.is_open()) {
      // Out of descriptors, or the peer left already: let the moment pass
      // instead of spinning on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.size() >= WAITING_MAX) {
      dropped_.fetch_add(1);
      continue;  // closed unserved as it goes out of scope
    }
    waiting_.push_back(std::move(connection));
    wake_.notify_all();
  }
}

void ApiServer::handler_loop() {
  for (;;) {
    ApiSocket connection;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_.load() || !waiting_.empty(); });
      if (stopping_) return;
      connection = std::move(waiting_.front());
      waiting_.pop_front();
    }
    serve(std::move(connection));
  }
}

void ApiServer::serve(ApiSocket connection) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(REQUEST_TIME_LIMIT_MS);
  std::string received;
  size_t header_end = std::string::npos;
  size_t body_wanted = 0;
  bool have_head = false;
  Request request;
  char buffer[4096];
  for (;;) {
    if (!have_head) {
      header_end = received.find("\r\n\r\n");
      if (header_end == std::string::npos && received.size() >= HEADER_MAX_BYTES) {
        send_answer(connection, error_answer(431, "request header too large"), deadline);
        return;
      }
      if (header_end != std::string::npos) {
        if (header_end + 4 > HEADER_MAX_BYTES) {
          send_answer(connection, error_answer(431, "request header too large"), deadline);
          return;
        }
        have_head = true;
        // Request line: METHOD SP TARGET SP HTTP/1.x
        const size_t line_end = received.find("\r\n");
        const std::string line = received.substr(0, line_end);
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
          send_answer(connection, error_answer(400, "not an HTTP/1 request"), deadline);
          return;
        }
        request.method = line.substr(0, sp1);
        request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (const size_t query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
        size_t at = line_end + 2;
        while (at < header_end) {
          size_t next = received.find("\r\n", at);
          if (next == std::string::npos || next > header_end) next = header_end;
          const std::string field = received.substr(at, next - at);
          at = next + 2;
          const size_t colon = field.find(':');
          if (colon == std::string::npos) continue;
          const std::string name = lower(field.substr(0, colon));
          const std::string value = trimmed(field.substr(colon + 1));
          if (name == "authorization") {
            request.authorization = value;
          } else if (name == "origin") {
            request.from_web_page = true;
          } else if (name == "transfer-encoding") {
            send_answer(connection, error_answer(501, "request bodies must come with a Content-Length"), deadline);
            return;
          } else if (name == "content-length") {
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
              send_answer(connection, error_answer(400, "bad Content-Length"), deadline);
              return;
            }
            body_wanted = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
            if (body_wanted > BODY_MAX_BYTES) {
              send_answer(connection, error_answer(413, "request body too large"), deadline);
              return;
            }
          }
        }
      }
    }
    if (have_head && received.size() >= header_end + 4 + body_wanted) break;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      send_answer(connection, error_answer(408, "request not complete in time"), deadline + std::chrono::seconds(1));
      return;
    }
    if (!connection.wait_readable(static_cast<int>(left))) continue;
    // Never more than the largest request there can be.
    const size_t room = HEADER_MAX_BYTES + BODY_MAX_BYTES - std::min(received.size(), HEADER_MAX_BYTES + BODY_MAX_BYTES);
    if (room == 0) return;
    const long n = connection.receive(buffer, std::min(sizeof buffer, room));
    if (n == -2) continue;
    if (n <= 0) return;  // the peer closed or failed before its request was whole
    received.append(buffer, static_cast<size_t>(n));
  }

  send_answer(connection, answer(request.method, request.path, request.authorization, request.from_web_page),
              deadline);
}

ApiServer::Answer ApiServer::answer(const std::string& method, const std::string& path,
                                    const std::string& authorization, bool from_web_page) {
  if (!config_.token.empty() && !api_token_matches(authorization, config_.token)) {
    Answer a = error_answer(401, "a bearer token is required");
    a.extra_headers = "WWW-Authenticate: Bearer realm=\"velquor-miner\"\r\n";
    return a;
  }
  const bool read = path == "/1/summary" || path == "/metrics";
  const bool control = path == "/1/pause" || path == "/1/resume";
  if (!read && !control) return error_answer(404, "no such endpoint");
  if (read && method != "GET") {
    Answer a = error_answer(405, "use GET");
    a.extra_headers = "Allow: GET\r\n";
    return a;
  }
  if (control && method != "POST") {
    Answer a = error_answer(405, "use POST");
    a.extra_headers = "Allow: POST\r\n";
    return a;
  }
  if (control && config_.token.empty() && from_web_page) {
    // Without a token any web page the user opens could post here.
    return error_answer(403, "control requests from a web page need the API token");
  }

  Answer a;
  if (path == "/metrics") {
    a.content_type = "text/plain; version=0.0.4; charset=utf-8";
    a.body = metrics_text(state_.snapshot());
    return a;
  }
  if (path == "/1/pause") {
    if (state_.pause()) console_printf("\n  paused (API) -- POST /1/resume or press r to resume\n");
  } else if (path == "/1/resume") {
    if (state_.resume()) console_printf("\n  resumed (API)\n");
  }
  a.content_type = "application/json";
  a.body = summary_json(state_.snapshot());
  return a;
}

std::unique_ptr<ApiServer> open_api(const std::string& address, const std::string& token_env,
                                    const std::string& token_file, MiningState& state, int threads) {
  ApiConfig config;
  if (const std::string problem = parse_api_address(address, config); !problem.empty()) throw ApiRefused(problem);
  if (!token_env.empty()) config.token = api_token_from_environment(token_env);
  if (!token_file.empty()) config.token = api_token_from_file(token_file);
  return std::make_unique<ApiServer>(config, state, threads);
}
