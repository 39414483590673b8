/*
 * Gives the wallet tests scratch directories, whole-file helpers and two ways to run a child:
 * run_process with pipes, for a command that runs to its end, and PtyProcess on a pseudo-terminal,
 * for a dialogue. With PtyProcess a test alternates wait_for and send and calls finish last; what
 * the child prints gathers in one transcript, and consumed_ marks how far wait_for has matched.
 * Both use the same time limit and report the child's end through decode_status.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

constexpr int kTimeLimitMs = 20000;

// Runs in the child after the fork. When execvp fails, _exit leaves with 127, as a shell does for
// an unknown command, without running the parent's exit handlers or flushing its copied buffers.
[[noreturn]] void exec_or_die(const std::vector<std::string>& argv, const Environment& env) {
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// As a shell reports it: the exit status, or 128 + the signal that ended it.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed with SIGKILL, number 9, gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-wallet-test-XXXXXX").string();
  // mkdtemp writes the real name over the X characters, so pattern is the path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

unsigned file_mode(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return info.st_mode & 07777;
}

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env,
                          const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // The originals must go too: a child that kept the write end of its own input pipe would never
    // see the end of that input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    exec_or_die(argv, env);
  }
  close(in_pipe[0]);
  // As long as the parent held this write end, reading the output would not reach its end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child may exit before it has read its input; the write then fails with EPIPE instead of
  // killing the test program. The setting stays in force for the whole process after the call.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int to_child = in_pipe[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  ProcessResult result;
  int open_outputs = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeLimitMs);
  while (open_outputs > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
    // Wakes at least every 200 ms, so that the deadline is looked at even when the child is
    // silent.
    if (poll(fds, to_child >= 0 ? 3 : 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // An output already closed has fd -1, which poll passes over.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      // A hang-up can come with data still in the pipe, so read decides: only 0 bytes, or an error
      // other than EINTR, closes this output.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error ends the input as well, but the loop goes on, since a child that no longer
      // reads may still print.
      if (n < 0 || written == input.size()) {
        close(to_child);
        to_child = -1;
      }
    }
  }
  for (int fd : {out_pipe[0], err_pipe[0], to_child}) {
    if (fd >= 0) close(fd);
  }
  if (open_outputs > 0) kill(pid, SIGKILL);  // over the time limit
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = decode_status(status);
  return result;
}

PtyProcess::PtyProcess(const std::function<int()>& child) {
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    int status = 127;
    try {
      status = child();
    } catch (...) {
    }
    // _exit does not flush stdio, so output still in the buffer would be lost.
    std::fflush(stdout);
    _exit(status);
  }
  slave_name_ = ptsname(master_);
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const Environment& env) {
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) exec_or_die(argv, env);
  slave_name_ = ptsname(master_);
}

PtyProcess::~PtyProcess() {
  // finish() sets pid_ to -1 once it has collected the child; signalling the old number could hit
  // another process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyProcess::read_some(int timeout_ms) {
  pollfd fd = {master_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO once the child's side is closed
  transcript_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool PtyProcess::wait_for(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeLimitMs);
  for (;;) {
    const size_t at = transcript_.find(text, consumed_);
    if (at != std::string::npos) {
      // The next search starts after this match, so waiting twice for the same prompt needs the
      // prompt twice.
      consumed_ = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
  }
}

void PtyProcess::send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the terminal failed");
    done += static_cast<size_t>(n);
  }
}

bool PtyProcess::echo_enabled() const {
  // The slave side's settings are the ones the child's line discipline uses.
  const int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) throw std::runtime_error("cannot open " + slave_name_);
  termios mode{};
  const int ok = tcgetattr(slave, &mode);
  close(slave);
  if (ok != 0) throw std::runtime_error("tcgetattr failed");
  return (mode.c_lflag & ECHO) != 0;
}

int PtyProcess::finish() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeLimitMs);
  // Drains the output until 200 ms pass without any, the terminal closes or the deadline is
  // reached.
  while (std::chrono::steady_clock::now() < deadline && read_some(200)) {
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    // Goes on reading while the child lives, because a child blocked on a full terminal buffer
    // could not exit.
    read_some(50);
  }
  pid_ = -1;
  return decode_status(status);
}
