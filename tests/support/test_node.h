// velquor-testnode as a child process for the length of a test.
#ifndef VELQUOR_TESTS_SUPPORT_TEST_NODE_H
#define VELQUOR_TESTS_SUPPORT_TEST_NODE_H

#include "tests/support/certificates.h"
#include "tests/support/process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

// The velquor-testnode executable of this build (through its launcher where
// the tests run under an emulator).
std::string testnode_path();

class TestNode {
 public:
  // Starts the node on loopback with the given options and waits until it
  // prints its "listening" lines, which give its URLs. With a certificate it
  // also serves HTTPS. Throws std::runtime_error when the node does not come
  // up. The node ends with the test program, whatever ends that.
  explicit TestNode(std::vector<std::string> options = {}, const ServerCertificate* certificate = nullptr);
  ~TestNode();  // SIGTERM, then waits
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const std::string& http_url() const { return http_url_; }
  const std::string& https_url() const { return https_url_; }  // empty without a certificate
  int http_port() const;

  // POST /control and GET /stats over plain HTTP (cpp-httplib, not the code
  // under test). Throw std::runtime_error when the node refuses.
  nlohmann::json control(const nlohmann::json& request) const;
  nlohmann::json stats() const;

  // Sends the signal and returns the exit status (-1 when it died of a signal
  // or did not end within 10 s).
  int stop(int signal_number);
  void kill() { process_.terminate(); }  // at once (SIGKILL)

 private:
  static Child::Options options_for(std::vector<std::string> options, const ServerCertificate* certificate);
  Child process_;
  bool stopped_ = false;
  std::string http_url_, https_url_;
};

// A loopback URL that refuses connections (a port that was just free).
std::string closed_port_url(const std::string& scheme = "http");

}  // namespace test_support

#endif
