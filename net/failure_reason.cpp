#include "net/failure_reason.h"

#include "net/http.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <new>
#include <stdexcept>

#include <curl/curl.h>

namespace {

std::string transport_reason(const HttpError& error) {
  switch (error.curl_code()) {
    case CURLE_COULDNT_CONNECT:
      if (error.os_errno() == ECONNREFUSED) return "connection refused";
      if (error.os_errno() == ENETUNREACH || error.os_errno() == EHOSTUNREACH) return "host unreachable";
      return "could not connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "host name not found";
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return CERTIFICATE_CHECK_FAILED;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "public key not the one of --tls-pin";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_WRITE_ERROR:
      return "answer too large";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection lost";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "not a usable node URL";
    default:
      return std::string("request failed (") + curl_easy_strerror(static_cast<CURLcode>(error.curl_code())) + ")";
  }
}

}  // namespace

std::string failure_reason(const std::exception& error) {
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
    // A nonzero status means the transfer itself succeeded, so the libcurl code is 0 and has
    // nothing to tell.
    if (http->http_status() != 0) return "HTTP status " + std::to_string(http->http_status());
    return transport_reason(*http);
  }
  // The answer came but is not what a node answers: not JSON, a member
  // missing or of the wrong type, a number that does not fit.
  if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) return "answer not understood";
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) return "answer not understood";
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return "answer not understood";
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  return "request failed";
}

std::string current_failure_reason() {
  try {
    // Rethrows the exception being handled to recover its type; with none in flight this would end
    // the program.
    throw;
  } catch (const std::exception& e) {
    return failure_reason(e);
  } catch (...) {
    return "request failed";
  }
}

bool failed_unprocessed(const std::exception& error) {
  const auto* http = dynamic_cast<const HttpError*>(&error);
  if (http == nullptr) return false;
  if (http->http_status() != 0) {
    return http->http_status() == 502 || http->http_status() == 503 || http->http_status() == 504;
  }
  switch (http->curl_code()) {
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return !http->answer_begun();
    default:
      return false;
  }
}
