// Test support: child processes (the real velquor-testnode and velquor-miner)
// with captured output or a pseudo-terminal, a throw-away certificate for
// loopback HTTPS, wallets in a temporary directory, and a closed port.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env_set;  // added to (or replacing in) the environment
    std::vector<std::string> env_unset;
    bool pty = false;  // standard input and output on a pseudo-terminal; stderr stays a pipe
  };
  explicit Child(const Options& options);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the predicate holds for the standard output read so far.
  bool wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the process to end; its exit status, or empty on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  void write_input(const std::string& text);  // to the pseudo-terminal
  int pty_fd() const { return master_; }
  void terminate();  // SIGKILL and reap

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);  // reads whatever is ready
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int master_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// A key and self-signed certificate for 127.0.0.1, made with the openssl
// command, and the trust-anchor file the test programs read.
struct LoopbackCert {
  explicit LoopbackCert(const std::string& directory);
  std::string cert;
  std::string key;
};

// velquor-testnode on loopback, started with the given options; its URLs are
// read from its "listening" lines.
class TestNode {
 public:
  explicit TestNode(std::vector<std::string> args, const LoopbackCert* cert = nullptr);
  nlohmann::json control(const nlohmann::json& request) const;
  nlohmann::json stats() const;
  void kill() { process_.terminate(); }
  const std::string& http_url() const { return http_url_; }
  const std::string& https_url() const { return https_url_; }

 private:
  static Child::Options options_for(std::vector<std::string> args, const LoopbackCert* cert);
  Child process_;
  std::string http_url_;
  std::string https_url_;
};

// A loopback URL that refuses connections (a port that was just free).
std::string closed_port_url();

}  // namespace test_support
