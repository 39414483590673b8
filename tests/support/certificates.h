// Throwaway certificate authorities for TLS tests over loopback, made with the
// openssl command in a temporary directory that goes with them.
#ifndef VELQUOR_TESTS_SUPPORT_CERTIFICATES_H
#define VELQUOR_TESTS_SUPPORT_CERTIFICATES_H

#include "tests/support/temp_dir.h"

#include <string>

namespace test_support {

struct ServerCertificate {
  std::string cert_file;  // PEM certificate for 127.0.0.1
  std::string key_file;   // its PEM private key
};

class Pki {
 public:
  // A trusted CA, a server certificate signed by it, a second CA that nobody
  // trusts and a certificate signed by that one. Throws std::runtime_error
  // when the openssl command fails.
  Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& trusted_ca_file() const { return trusted_ca_; }
  const ServerCertificate& trusted_server() const { return trusted_server_; }
  const ServerCertificate& untrusted_server() const { return untrusted_server_; }

 private:
  TempDir dir_;
  std::string trusted_ca_;
  ServerCertificate trusted_server_;
  ServerCertificate untrusted_server_;
};

// The process-wide PKI of a test program; created on first use. Points
// VELQUOR_TEST_CA_FILE (the trust anchors of the test programs' transport) at
// its trusted CA, so call it before the first request.
const Pki& test_pki();

}  // namespace test_support

#endif
