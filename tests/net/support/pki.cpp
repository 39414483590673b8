/*
 * Builds two separate certificate chains with the openssl command: one CA that the tests are told
 * to trust and one that they are not, each with a server certificate for 127.0.0.1. Each CA must
 * exist before make_server() signs with its key. The files live in one temporary directory owned
 * by the Pki object, and test_pki() keeps a single instance for the whole process.
 */
#include "tests/net/support/pki.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string make_ca(const std::string& dir, const std::string& name) {
  const std::string key = dir + "/" + name + ".key", cert = dir + "/" + name + ".pem";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + key + "' -out '" + cert + "'");
  return name;
}

ServerCertificate make_server(const std::string& dir, const std::string& ca, const std::string& name) {
  const std::string base = dir + "/" + name;
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1'"
      " -keyout '" + base + ".key' -out '" + base + ".csr'");
  run("openssl x509 -req -days 2 -in '" + base + ".csr' -CA '" + dir + "/" + ca + ".pem' -CAkey '" +
      dir + "/" + ca + ".key' -CAcreateserial -extfile '" + base + ".ext' -out '" + base + ".pem'");
  return {base + ".pem", base + ".key"};
}

}  // namespace

Pki::Pki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-pki-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    trusted_ca_ = dir_ + "/" + make_ca(dir_, "trusted-ca") + ".pem";
    trusted_server_ = make_server(dir_, "trusted-ca", "node");
    make_ca(dir_, "rogue-ca");
    untrusted_server_ = make_server(dir_, "rogue-ca", "rogue-node");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory is removed here.
    std::filesystem::remove_all(dir_);
    throw;
  }
}

Pki::~Pki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const Pki& test_pki() {
  static const Pki pki;
  // Initialised after pki and once only, so the variable is set a single time.
  static const bool pointed = [] {
    setenv("VELQUOR_TEST_CA_FILE", pki.trusted_ca_file().c_str(), 1);
    return true;
  }();
  (void)pointed;
  return pki;
}

}  // namespace testsupport
