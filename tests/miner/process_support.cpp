/*
 * Runs child processes for tests and captures what they print, and prepares what goes with them: a
 * temporary directory, a loopback certificate, a refused port. A Child spawns in its constructor;
 * from then on its output is read only inside wait_for and wait_exit, through pump, because no
 * background thread drains it. The captured text is therefore as fresh as the last wait. TestNode
 * builds on Child: it spawns the node, waits until the URLs are printed, and then talks to it over
 * HTTP.
 */
#include "tests/miner/process_support.h"

#include "net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// Reads errno, so it has to be called before another call can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A name in set replaces the inherited entry instead of duplicating it, and it wins even if unset
// lists the same name. With set {A: "2"}, an inherited "A=1" is skipped and "A=2" is appended at
// the end.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) != 0) continue;
    if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-core-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const Options& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child; the dup2 actions below make copies without
  // that flag, so only descriptors 0 to 2 carry over.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  int slave = -1;
  if (options.pty) {
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pty) {
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // the terminal becomes its own

  // The pointer arrays point into these string copies, so the strings must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<std::string> argv_text = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(options.env_set, options.env_unset);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or reading the pipes would never reach end of file after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (slave >= 0) close(slave);
  if (rc != 0) {
    // posix_spawn returns its error number, while fail takes it from errno.
    errno = rc;
    fail("posix_spawn " + options.argv.at(0));
  }
  // With a terminal, out_fd_ and master_ are the same descriptor, so it is closed once, through
  // out_fd_.
  out_fd_ = options.pty ? master_ : out_pipe[0];
  if (options.pty) close(out_pipe[0]);
  err_fd_ = err_pipe[0];
}

Child::~Child() {
  terminate();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::terminate() {
  // Once the child is reaped its pid may be reused, so exited_ prevents a signal to an unrelated
  // process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    if (waitpid(pid_, &status_, 0) == pid_) exited_ = true;
  }
}

void Child::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // With both streams closed there is nothing to poll; sleeping keeps wait_exit from spinning.
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A hang-up can arrive with data still buffered, so it is handled by reading; the stream is
    // closed only when read reports the end.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    std::string& sink = fds[i].fd == err_fd_ ? err_ : out_;
    if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of the stream (for a pseudo-terminal: EIO once the child is gone).
      if (fds[i].fd == err_fd_) {
        close(err_fd_);
        err_fd_ = -1;
      } else {
        close(out_fd_);
        // Clearing master_ makes a later write_input throw instead of writing to a closed
        // descriptor.
        if (out_fd_ == master_) master_ = -1;
        out_fd_ = -1;
      }
    }
  }
}

bool Child::wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks the text already captured.
    if (done(out_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return done(out_);
    // Capped at 100 ms so that predicates watching something other than output, such as terminal
    // modes, are checked again while the child is silent.
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

bool Child::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting matters: a child blocked on a full pipe would never exit.
    pump(20);
  }
  // Collect what is left in the pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(200);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Death by signal is reported as a shell does: SIGTERM, 15, gives 143.
  return 128 + WTERMSIG(status_);
}

void Child::write_input(const std::string& text) {
  if (master_ < 0) throw std::runtime_error("no terminal to write to");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write to the terminal");
    done += static_cast<size_t>(n);
  }
}

LoopbackCert::LoopbackCert(const std::string& directory) : cert(directory + "/cert.pem"), key(directory + "/key.pem") {
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                              " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                              " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// Static because it runs in the constructor's initializer list, before process_ exists.
Child::Options TestNode::options_for(std::vector<std::string> args, const LoopbackCert* cert) {
  Child::Options options;
  options.argv = {VELQUOR_TESTNODE_EXE};
  if (cert) {
    options.argv.insert(options.argv.end(), {"--cert", cert->cert, "--key", cert->key});
  }
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

TestNode::TestNode(std::vector<std::string> args, const LoopbackCert* cert) : process_(options_for(args, cert)) {
  const size_t servers = cert ? 2 : 1;
  const bool up = process_.wait_for(
      [servers](const std::string& out) {
        size_t lines = 0;
        for (size_t p = out.find("listening "); p != std::string::npos; p = out.find("listening ", p + 1)) {
          // Output can arrive cut in the middle of a line, so a URL counts only once its newline
          // is there.
          if (out.find('\n', p) != std::string::npos) ++lines;
        }
        return lines >= servers;
      },
      20s);
  if (!up) throw std::runtime_error("velquor-testnode did not start: " + process_.err());
  const std::string& out = process_.out();
  for (size_t p = out.find("listening "); p != std::string::npos; p = out.find("listening ", p + 1)) {
    // Skips the 10 characters of "listening "; the rest of the line is the URL, sorted below by
    // its scheme.
    const size_t begin = p + 10;
    const std::string url = out.substr(begin, out.find('\n', begin) - begin);
    (url.rfind("https://", 0) == 0 ? https_url_ : http_url_) = url;
  }
}

nlohmann::json TestNode::control(const nlohmann::json& request) const {
  return http_post_json(http_url_ + "/control", request, 5);
}

nlohmann::json TestNode::stats() const { return http_get_json(http_url_ + "/stats", 5); }

std::string closed_port_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one, and getsockname writes it back
  // into addr.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    fail("bind");
  }
  close(fd);  // nothing listens there now
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace test_support
