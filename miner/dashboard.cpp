#include "miner/dashboard.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace {

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

// "'sha256-...' 'sha256-...'" for every block between open and close, or
// "'none'" when there is none.
std::string block_hashes(std::string_view html, std::string_view open, std::string_view close) {
  std::string sources;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const size_t begin = at + open.size();
    const size_t end = html.find(close, begin);
    if (end == std::string_view::npos) throw std::runtime_error("the dashboard page has an unclosed " + std::string(open));
    if (!sources.empty()) sources += ' ';
    sources += "'sha256-" + sha256_base64(html.substr(begin, end - begin)) + "'";
    at = end + close.size();
  }
  return sources.empty() ? "'none'" : sources;
}

}  // namespace

std::string content_security_policy_for(std::string_view html) {
  return "default-src 'none'; script-src " + block_hashes(html, "<script>", "</script>") + "; style-src " +
         block_hashes(html, "<style>", "</style>") +
         "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

DashboardPage make_dashboard_page() {
  const std::string_view html = embedded_dashboard_html();
  return DashboardPage{std::string(html), content_security_policy_for(html)};
}
