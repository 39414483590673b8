/*
 * Drives the openssl command to build two small certificate hierarchies on disk, each a
 * self-signed CA and one server certificate signed by it. The steps find each other's output
 * through a base path plus a suffix, so a CA has to be made before the server certificate that
 * names it. A step that exits non-zero throws and ends the construction.
 */
#include "tests/support/certificates.h"

#include "tests/support/process.h"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), VELQUOR_OPENSSL_COMMAND);
  const ProcessResult r = run_process(args);
  // After the insertion the subcommand stands at index 1, so the message reads "openssl req
  // failed: ...".
  if (r.exit_status != 0) throw std::runtime_error("openssl " + args.at(1) + " failed: " + r.err);
}

// A CA certificate and key, named base + ".pem" and base + ".key".
std::string make_ca(const std::string& base, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
           "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", base + ".key", "-out", base + ".pem"});
  return base + ".pem";
}

ServerCertificate make_server(const std::string& ca_base, const std::string& base) {
  write_file(base + ".ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
           "-keyout", base + ".key", "-out", base + ".csr"});
  // Signing a request does not take over its extensions by default, so they come from the .ext
  // file.
  openssl({"x509", "-req", "-days", "2", "-in", base + ".csr", "-CA", ca_base + ".pem", "-CAkey", ca_base + ".key",
           "-CAcreateserial", "-extfile", base + ".ext", "-out", base + ".pem"});
  return {base + ".pem", base + ".key"};
}

}  // namespace

Pki::Pki() {
  trusted_ca_ = make_ca(dir_ / "trusted-ca", "trusted-ca");
  trusted_server_ = make_server(dir_ / "trusted-ca", dir_ / "node");
  make_ca(dir_ / "rogue-ca", "rogue-ca");
  untrusted_server_ = make_server(dir_ / "rogue-ca", dir_ / "rogue-node");
}

const Pki& test_pki() {
  static const Pki pki;
  // Initialised after pki and just once; the final 1 in setenv replaces an inherited value.
  static const bool pointed = [] {
    setenv("VELQUOR_TEST_CA_FILE", pki.trusted_ca_file().c_str(), 1);
    return true;
  }();
  (void)pointed;
  return pki;
}

}  // namespace test_support
