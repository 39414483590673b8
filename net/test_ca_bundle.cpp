// The replaceable trust anchors of test programs: the PEM file named by the
// environment variable VELQUOR_TEST_CA_FILE, read once, on the first request.
// Without the variable, or when the file cannot be read, the bundle is empty
// and every TLS peer fails verification. Only test programs link this; the
// miner installs the embedded bundle and has no such switch.
#include "net/http.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string_view test_ca_bundle_pem() {
  static const std::string bundle = [] {
    const char* path = std::getenv("VELQUOR_TEST_CA_FILE");
    if (path == nullptr || *path == '\0') return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bundle;
}

// Installed as the program starts, before main: the tests set the variable
// during their set-up, so the file is read on the first request, not here.
[[maybe_unused]] const bool installed = (set_trust_anchors(test_ca_bundle_pem), true);

}  // namespace
