// JSON over HTTP(S) with libcurl's easy interface.
//
// Every request gets its own easy handle, answer buffer and header list, so
// worker threads and the main thread can call in at the same time without a
// lock. Nothing is pooled: each request pays for a fresh connection and TLS
// handshake, and libcurl copies the trust anchors into each handle.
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
constinit std::atomic<TrustAnchors> g_trust_anchors{no_trust_anchors};

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// Collects the answer body. Refusing a chunk (returning less than was offered)
// makes libcurl abort the transfer with CURLE_WRITE_ERROR, which is how an
// answer over the cap fails instead of growing the buffer without bound.
size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* buffer = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (buffer->size() + length > HTTP_MAX_ANSWER_BYTES) return 0;
  try {
    buffer->append(data, length);
  } catch (...) {
    // No exception may unwind through libcurl's C frames.
    return 0;
  }
  return length;
}

// body == nullptr makes the request a GET; otherwise it is POSTed as JSON. The
// body text must stay alive until the transfer is done: libcurl does not copy it.
nlohmann::json do_request(const std::string& url, const std::string* body,
                          long timeout_seconds) {
  EasyHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  CURL* curl = handle.get();

  std::string answer;
  const std::string_view anchors = trust_anchors();
  curl_blob blob{};
  blob.data = const_cast<char*>(anchors.data());
  blob.len = anchors.size();
  blob.flags = CURL_BLOB_COPY;

  // Redirects are not followed, no User-Agent is sent, and peer and host-name
  // verification stay on (libcurl's defaults), against the installed anchors only.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);

  HeaderList headers;
  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }

  const CURLcode result = curl_easy_perform(curl);
  headers.reset();
  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    throw HttpError(std::string("HTTP request failed: ") + curl_easy_strerror(result), result, os_errno, 0);
  }

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw HttpError("HTTP status " + std::to_string(status) + ": " + answer, 0, 0, status);
  }

  // Depth-bounded: an answer of brackets within the size cap would otherwise
  // grow into a tree of hundreds of megabytes before it failed.
  return parse_bounded_json(answer);
}

}  // namespace

void set_trust_anchors(TrustAnchors source) { g_trust_anchors.store(source != nullptr ? source : no_trust_anchors); }

std::string_view trust_anchors() { return g_trust_anchors.load()(); }

nlohmann::json http_get_json(const std::string& url, long timeout_seconds) {
  return do_request(url, nullptr, timeout_seconds);
}

nlohmann::json http_post_json(const std::string& url, const nlohmann::json& body,
                              long timeout_seconds) {
  // Compact, members in key order, non-ASCII as raw UTF-8; invalid UTF-8 in a
  // string makes dump() throw the JSON library's type error.
  const std::string text = body.dump();
  return do_request(url, &text, timeout_seconds);
}
