/*
 * Starts the node as a child process, learns its addresses from the lines it prints on a pipe, and
 * later drives it over plain HTTP. The constructor returns only after the expected addresses have
 * arrived, so control() and stats() can rely on http_url_. pid_ is the shared state: stop() reaps
 * the child and sets it to -1, which keeps the destructor from signalling it again.
 */
#include "tests/net/support/testnode_process.h"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string testnode_path() { return VELQUOR_TESTNODE_PATH; }

namespace {

// Reads one line from fd, waiting at most until the deadline.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  line.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
    // call.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

TestNodeProcess::TestNodeProcess(std::vector<std::string> options,
                                 const ServerCertificate* certificate) {
  if (certificate != nullptr) {
    options.insert(options.end(), {"--cert", certificate->cert_file, "--key", certificate->key_file});
  }
  std::vector<std::string> args = {testnode_path()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These pointers lead into the strings in args, so args must not change before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the node; the copy made by dup2 does not inherit the
  // flag and stays open as its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The node must not outlive a test program that dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come, so the child leaves by
    // itself.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While this end stayed open, a node that exits early would give no end of file and the wait
  // would last the full 20 s.
  close(out[1]);
  stdout_fd_ = out[0];

  const size_t expected = certificate != nullptr ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line;
  for (size_t seen = 0; seen < expected;) {
    if (!read_line(stdout_fd_, line, deadline)) {
      stop(SIGKILL);
      throw std::runtime_error("velquor-testnode did not start");
    }
    // substr(10) cuts off "listening " and keeps the URL.
    if (line.rfind("listening http://", 0) == 0) http_url_ = line.substr(10), ++seen;
    else if (line.rfind("listening https://", 0) == 0) https_url_ = line.substr(10), ++seen;
  }
}

TestNodeProcess::~TestNodeProcess() {
  if (pid_ > 0) stop(SIGTERM);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

int TestNodeProcess::http_port() const {
  return std::stoi(http_url_.substr(http_url_.rfind(':') + 1));
}

int TestNodeProcess::stop(int signal_number) {
  // A pid of -1 must not reach kill, which would take it as every process it may signal.
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
httplib::Client control_client(const std::string& http_url) {
  httplib::Client client(http_url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return client;
}
}  // namespace

nlohmann::json TestNodeProcess::control(const nlohmann::json& request) const {
  httplib::Client client = control_client(http_url_);
  auto res = client.Post("/control", request.dump(), "application/json");
  if (!res) throw std::runtime_error("POST /control failed");
  if (res->status != 200) throw std::runtime_error("POST /control: " + res->body);
  return nlohmann::json::parse(res->body);
}

nlohmann::json TestNodeProcess::stats() const {
  httplib::Client client = control_client(http_url_);
  auto res = client.Get("/stats");
  if (!res || res->status != 200) throw std::runtime_error("GET /stats failed");
  return nlohmann::json::parse(res->body);
}

}  // namespace testsupport
