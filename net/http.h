// JSON over HTTP(S) with libcurl: the trust anchors a program gives, an
// overall time limit per request and an 8 MiB answer cap.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Where a transfer gets the PEM text of a program's built-in trust anchors.
// Without any, every TLS peer fails verification.
using AnchorSource = std::string_view (*)();

// What a session verifies TLS peers against: the built-in roots of a source,
// the certificates the user added to them ("--ca-file"), and optionally the
// public keys a peer must present ("--tls-pin"). Verification itself stays
// whole (chain, host name, dates) whatever is added. Cheap to copy, and
// read-only once made, so sessions of different threads can share one.
class TrustAnchors {
 public:
  // The source's roots alone; none without a source.
  TrustAnchors(AnchorSource source = nullptr);  // NOLINT: implicit, a source is the usual anchors
  // The same with PEM certificates after the source's roots.
  TrustAnchors with_added_roots(const std::string& pem) const;
  // The same with curl's pinned-key text ("sha256//BASE64", several joined by ';').
  TrustAnchors with_pinned_keys(const std::string& pins) const;

  std::string_view pem() const;
  const std::string& pinned_keys() const { return pins_; }  // empty: no pin

 private:
  AnchorSource source_;
  std::shared_ptr<const std::string> combined_;  // the source's roots and the added ones, when there are any
  std::string pins_;
};

// The anchors of the one-shot calls below (http_get_json, http_post_json):
// installed once at start-up, before the first request and before any thread
// that makes one. The miner's own sessions are given theirs explicitly.
void set_trust_anchors(AnchorSource source);
std::string_view trust_anchors();
AnchorSource trust_anchors_source();

// A request that failed in the transfer or with a status outside 200..299.
// what() is the transport's own text ("HTTP request failed: " + libcurl's
// text, or "HTTP status N: " + the body); the fields say what happened, for
// failure_reason (net/failure_reason.h).
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& text, int curl_code, long os_errno, long http_status, bool answer_begun = false)
      : std::runtime_error(text),
        curl_code_(curl_code),
        os_errno_(os_errno),
        http_status_(http_status),
        answer_begun_(answer_begun) {}
  int curl_code() const { return curl_code_; }      // 0 for a status failure
  long os_errno() const { return os_errno_; }       // the system's error number of a failed connect, or 0
  long http_status() const { return http_status_; }  // 0 for a transfer failure
  // True when some byte of the answer had arrived before the transfer failed.
  bool answer_begun() const { return answer_begun_; }

 private:
  int curl_code_;
  long os_errno_;
  long http_status_;
  bool answer_begun_;
};

inline constexpr size_t HTTP_MAX_ANSWER_BYTES = 8388608;

// One connection's worth of requests from one thread: the libcurl handle is
// kept from request to request, so that a node asked again reuses its
// connection and TLS session instead of a new handshake each time. Not for
// use by two threads at once.
class HttpSession {
 public:
  explicit HttpSession(TrustAnchors anchors);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A transfer in progress ends early (as "HTTP request failed: ...",
  // CURLE_ABORTED_BY_CALLBACK) once this flag is set; used at shutdown.
  void set_abort_flag(const std::atomic<bool>* flag) { abort_ = flag; }
  bool aborted() const { return abort_ != nullptr && abort_->load(); }

  nlohmann::json get_json(const std::string& url, long timeout_seconds);
  nlohmann::json post_json(const std::string& url, const nlohmann::json& body, long timeout_seconds);

 private:
  nlohmann::json request(const std::string& url, const std::string* body, long timeout_seconds);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  TrustAnchors anchors_;
  const std::atomic<bool>* abort_ = nullptr;
};

// One request on a session of its own, with the installed anchors.
nlohmann::json http_get_json(const std::string& url, long timeout_seconds);
nlohmann::json http_post_json(const std::string& url, const nlohmann::json& body, long timeout_seconds);
