// JSON over HTTPS: one fresh libcurl handle per request, the trust anchors
// the program installed, an overall time limit and an 8 MiB answer cap.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

// Where the transport gets the PEM text of its trust anchors, asked on every
// request. The program installs one source at start-up, before the first
// request and before any thread that makes one: the miner the embedded public
// roots (net/ca_bundle.h), a test program the bundle of its own. Until then
// the anchors are empty and every TLS peer fails verification.
using TrustAnchors = std::string_view (*)();
void set_trust_anchors(TrustAnchors source);
// The anchors the next request gets.
std::string_view trust_anchors();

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
