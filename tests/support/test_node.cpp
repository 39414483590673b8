/*
 * Runs velquor-testnode as a child process and talks to it over HTTP. The constructor builds the
 * command line, waits until the node's output names its URLs and stores them; control() and
 * stats() then use the plain HTTP one, with a new client for each call. stop() ends the process,
 * and the destructor calls it only if that has not happened yet. closed_port_url stands apart and
 * needs no node.
 */
#include "tests/support/test_node.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

std::string testnode_path() { return VELQUOR_TESTNODE_PATH; }

Child::Options TestNode::options_for(std::vector<std::string> options, const ServerCertificate* certificate) {
  Child::Options o;
  o.argv = {testnode_path()};
  o.argv.insert(o.argv.end(), options.begin(), options.end());
  if (certificate != nullptr) {
    o.argv.insert(o.argv.end(), {"--cert", certificate->cert_file, "--key", certificate->key_file});
  }
  o.end_with_parent = true;
  return o;
}

TestNode::TestNode(std::vector<std::string> options, const ServerCertificate* certificate)
    : process_(options_for(std::move(options), certificate)) {
  // With a certificate the node has two lines to print, one for HTTP and one for HTTPS; without
  // one, a single line.
  const size_t servers = certificate != nullptr ? 2 : 1;
  const bool up = process_.wait_for(
      [servers](const std::string& out) {
        size_t lines = 0;
        for (size_t p = out.find("listening "); p != std::string::npos; p = out.find("listening ", p + 1)) {
          // Output can arrive in pieces, so a line counts only once its line break is there;
          // otherwise a URL could be cut short.
          if (out.find('\n', p) != std::string::npos) ++lines;
        }
        return lines >= servers;
      },
      20s);
  if (!up) throw std::runtime_error("velquor-testnode did not start: " + process_.err());
  const std::string& out = process_.out();
  for (size_t p = out.find("listening "); p != std::string::npos; p = out.find("listening ", p + 1)) {
    const size_t begin = p + 10;
    const std::string url = out.substr(begin, out.find('\n', begin) - begin);
    (url.rfind("https://", 0) == 0 ? https_url_ : http_url_) = url;
  }
}

TestNode::~TestNode() {
  if (!stopped_) stop(SIGTERM);
}

// Takes what follows the last colon, as the first one belongs to the scheme.
int TestNode::http_port() const { return std::stoi(http_url_.substr(http_url_.rfind(':') + 1)); }

int TestNode::stop(int signal_number) {
  // Set before anything else, so that the destructor does not signal the node a second time.
  stopped_ = true;
  process_.send_signal(signal_number);
  const std::optional<int> status = process_.wait_exit(10s);
  if (!status) {
    process_.terminate();
    return -1;
  }
  return process_.signalled() ? -1 : *status;
}

namespace {
httplib::Client control_client(const std::string& http_url) {
  httplib::Client client(http_url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return client;
}
}  // namespace

nlohmann::json TestNode::control(const nlohmann::json& request) const {
  httplib::Client client = control_client(http_url_);
  auto res = client.Post("/control", request.dump(), "application/json");
  if (!res) throw std::runtime_error("POST /control failed");
  // Here the node did answer, so its own words go into the exception.
  if (res->status != 200) throw std::runtime_error("POST /control: " + res->body);
  return nlohmann::json::parse(res->body);
}

nlohmann::json TestNode::stats() const {
  httplib::Client client = control_client(http_url_);
  auto res = client.Get("/stats");
  if (!res || res->status != 200) throw std::runtime_error("GET /stats failed");
  return nlohmann::json::parse(res->body);
}

std::string closed_port_url(const std::string& scheme) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The zeroed port lets the system pick a free one, which getsockname then writes back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  close(fd);  // nothing listens there now
  return scheme + "://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace test_support
