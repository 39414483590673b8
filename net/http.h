// JSON over HTTPS: one fresh libcurl handle per request, the built-in trust
// anchors, an overall time limit and an 8 MiB answer cap.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

// A request that failed in the transfer or with a status outside 200..299.
// what() is the transport's own text ("HTTP request failed: " + libcurl's
// text, or "HTTP status N: " + the body); the fields say what happened, for
// failure_reason (net/failure_reason.h).
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& text, int curl_code, long os_errno, long http_status)
      : std::runtime_error(text), curl_code_(curl_code), os_errno_(os_errno), http_status_(http_status) {}
  int curl_code() const { return curl_code_; }      // 0 for a status failure
  long os_errno() const { return os_errno_; }       // the system's error number of a failed connect, or 0
  long http_status() const { return http_status_; }  // 0 for a transfer failure

 private:
  int curl_code_;
  long os_errno_;
  long http_status_;
};

inline constexpr size_t HTTP_MAX_ANSWER_BYTES = 8388608;

nlohmann::json http_get_json(const std::string& url, long timeout_seconds);
nlohmann::json http_post_json(const std::string& url, const nlohmann::json& body,
                              long timeout_seconds);
