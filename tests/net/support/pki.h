// Throwaway certificate authorities for TLS tests, made with the openssl
// command in a temporary directory that is removed again.
#pragma once

#include <string>

namespace testsupport {

struct ServerCertificate {
  std::string cert_file;  // PEM certificate for 127.0.0.1
  std::string key_file;   // its PEM private key
};

class Pki {
 public:
  // Makes a temporary directory with a trusted CA, a server certificate signed
  // by it, a second CA that nobody trusts and a certificate signed by that one.
  // Throws std::runtime_error when the openssl command fails.
  Pki();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& trusted_ca_file() const { return trusted_ca_; }
  const ServerCertificate& trusted_server() const { return trusted_server_; }
  const ServerCertificate& untrusted_server() const { return untrusted_server_; }

 private:
  std::string dir_;
  std::string trusted_ca_;
  ServerCertificate trusted_server_;
  ServerCertificate untrusted_server_;
};

// The process-wide PKI of a test program; created on first use. Points
// VELQUOR_TEST_CA_FILE at its trusted CA, so call it before the first request.
const Pki& test_pki();

}  // namespace testsupport
