// JSON over HTTP(S) with libcurl's easy interface.
//
// A session keeps its easy handle, and with it libcurl's connection cache and
// TLS session cache, from request to request; the options are set afresh for
// each one. Sessions of different threads share nothing, so they need no lock.
#include "net/http.h"

#include "wallet/bounded_json.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::string_view no_trust_anchors() { return ""; }

// Constant-initialised, so that a source installed before main (as a test
// program's is) is never overwritten by this object's own initialisation.
constinit std::atomic<AnchorSource> g_trust_anchors{no_trust_anchors};

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

struct Answer {
  std::string body;
  bool begun = false;  // a header or body byte arrived
};

// Collects the answer body. Refusing a chunk (returning less than was offered)
// makes libcurl abort the transfer with CURLE_WRITE_ERROR, which is how an
// answer over the cap fails instead of growing the buffer without bound.
size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t length = size * count;
  answer->begun = true;
  if (answer->body.size() + length > HTTP_MAX_ANSWER_BYTES) return 0;
  try {
    answer->body.append(data, length);
  } catch (...) {
    // No exception may unwind through libcurl's C frames.
    return 0;
  }
  return length;
}

size_t header_cb(char*, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->begun = true;
  return size * count;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(user);
  return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

struct HttpSession::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

TrustAnchors::TrustAnchors(AnchorSource source) : source_(source != nullptr ? source : no_trust_anchors) {}

TrustAnchors TrustAnchors::with_added_roots(const std::string& pem) const {
  TrustAnchors more = *this;
  if (pem.empty()) return more;
  std::string text(this->pem());
  // PEM blocks need a line of their own.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += pem;
  more.combined_ = std::make_shared<const std::string>(std::move(text));
  return more;
}

TrustAnchors TrustAnchors::with_pinned_keys(const std::string& pins) const {
  TrustAnchors more = *this;
  more.pins_ = pins;
  return more;
}

std::string_view TrustAnchors::pem() const { return combined_ ? std::string_view(*combined_) : source_(); }

HttpSession::HttpSession(TrustAnchors anchors) : handle_(std::make_unique<Handle>()), anchors_(std::move(anchors)) {}

HttpSession::~HttpSession() = default;

nlohmann::json HttpSession::request(const std::string& url, const std::string* body, long timeout_seconds) {
  if (handle_->curl == nullptr) {
    handle_->curl = curl_easy_init();
    if (handle_->curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  }
  CURL* curl = handle_->curl;

  Answer answer;
  const std::string_view anchors = anchors_.pem();
  curl_blob blob{};
  blob.data = const_cast<char*>(anchors.data());
  blob.len = anchors.size();
  blob.flags = CURL_BLOB_COPY;

  // Redirects are not followed, no User-Agent is sent, and peer and host-name
  // verification stay on (libcurl's defaults), against the given anchors only.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  // On top of the whole verification, never instead of it.
  curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY,
                   anchors_.pinned_keys().empty() ? nullptr : anchors_.pinned_keys().c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, abort_ != nullptr ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort_);

  HeaderList headers;
  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode result = curl_easy_perform(curl);
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  headers.reset();
  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    throw HttpError(std::string("HTTP request failed: ") + curl_easy_strerror(result), result, os_errno, 0,
                    answer.begun);
  }

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw HttpError("HTTP status " + std::to_string(status) + ": " + answer.body, 0, 0, status, true);
  }

  // Depth-bounded: an answer of brackets within the size cap would otherwise
  // grow into a tree of hundreds of megabytes before it failed.
  return parse_bounded_json(answer.body);
}

nlohmann::json HttpSession::get_json(const std::string& url, long timeout_seconds) {
  return request(url, nullptr, timeout_seconds);
}

nlohmann::json HttpSession::post_json(const std::string& url, const nlohmann::json& body, long timeout_seconds) {
  // Compact, members in key order, non-ASCII as raw UTF-8; invalid UTF-8 in a
  // string makes dump() throw the JSON library's type error.
  const std::string text = body.dump();
  return request(url, &text, timeout_seconds);
}

void set_trust_anchors(AnchorSource source) { g_trust_anchors.store(source != nullptr ? source : no_trust_anchors); }

std::string_view trust_anchors() { return g_trust_anchors.load()(); }

AnchorSource trust_anchors_source() { return g_trust_anchors.load(); }

nlohmann::json http_get_json(const std::string& url, long timeout_seconds) {
  return HttpSession(g_trust_anchors.load()).get_json(url, timeout_seconds);
}

nlohmann::json http_post_json(const std::string& url, const nlohmann::json& body, long timeout_seconds) {
  return HttpSession(g_trust_anchors.load()).post_json(url, body, timeout_seconds);
}
