// The replaceable trust anchors of test programs: the PEM file named by the
// environment variable VELQUOR_TEST_CA_FILE, read once, on first use. Without
// the variable, or when the file cannot be read, the bundle is empty and every
// TLS peer fails verification. Only test programs link this; the miner links
// the embedded bundle and has no such switch.
#include "net/ca_bundle.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

std::string_view ca_bundle_pem() {
  static const std::string bundle = [] {
    const char* path = std::getenv("VELQUOR_TEST_CA_FILE");
    if (path == nullptr || *path == '\0') return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bundle;
}
