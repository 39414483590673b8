// Runs velquor-testnode as a child process for the length of a test.
#pragma once

#include "tests/net/support/pki.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The velquor-testnode executable of this build.
std::string testnode_path();

class TestNodeProcess {
 public:
  // Starts the node with the given options and waits until it prints its
  // "listening" lines. With a certificate it also serves HTTPS. Throws
  // std::runtime_error when the node does not come up.
  explicit TestNodeProcess(std::vector<std::string> options = {},
                           const ServerCertificate* certificate = nullptr);
  ~TestNodeProcess();  // SIGTERM, then waits
  TestNodeProcess(const TestNodeProcess&) = delete;
  TestNodeProcess& operator=(const TestNodeProcess&) = delete;

  const std::string& http_url() const { return http_url_; }
  const std::string& https_url() const { return https_url_; }  // empty without a certificate
  int http_port() const;

  // POST /control and GET /stats over plain HTTP (cpp-httplib, not the code under
  // test). Throw std::runtime_error when the node refuses.
  nlohmann::json control(const nlohmann::json& request) const;
  nlohmann::json stats() const;

  // Sends SIGINT or SIGTERM and returns the exit status (-1 when it died of a
  // signal or did not end within 10 s).
  int stop(int signal_number);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string http_url_, https_url_;
};

}  // namespace testsupport
