#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// Takes the reason from errno, so nothing that changes it may come between the failed call and
// this one.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// -1 means "not open" throughout, so a second call does nothing and cannot close a number that was
// handed out again.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<std::string> environment_for(const Child::Options& o) {
  std::vector<std::string> env;
  if (!o.env_clear) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // The loop below appends these; keeping the inherited entry too would leave the name in the
      // environment twice. A name in both env_set and env_unset ends up set.
      if (o.env_set.count(name) != 0) continue;
      if (std::find(o.env_unset.begin(), o.env_unset.end(), name) != o.env_unset.end()) continue;
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : o.env_set) env.push_back(name + "=" + value);
  return env;
}

// Looked up here rather than in the child, which must not allocate between
// fork and exec.
std::string program_for(const Child::Options& o) {
  const std::string name = o.program.empty() ? o.argv.at(0) : o.program;
  if (!o.search_path || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The bound is <= so that a trailing empty entry counts, which means the current directory. For
  // "/usr/bin:" (size 9) the first pass ends at 8, at becomes 9, and the second pass tries "./" +
  // name.
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = (end == at ? std::string(".") : dirs.substr(at, end - at)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  // Nothing matched: exec gets the bare name and tries it relative to the current directory,
  // without another search.
  return name;
}

// The pointers aim into texts, which must stay alive and unchanged until the exec. The closing
// null is the end mark exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// As a shell reports it: the exit status, or 128 + the signal that ended it.
int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// In the forked child: fd becomes standard stream `target`, without the
// close-on-exec flag that all of ours carry.
void place(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream would
  // vanish at the exec. A copy on another number starts without the flag.
  if (fd == target) {
    fcntl(target, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

}  // namespace

Child::Child(const Options& o) {
  if (o.argv.empty() && !o.function) throw std::invalid_argument("a child needs a program or a function");
  // A child that ends before taking all its input must not end the test
  // program with SIGPIPE. Children get the default back.
  static const bool pipe_signal_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipe_signal_ignored;

  int child_in = -1, child_out = -1, child_err = -1;
  int slave = -1;
  if (o.terminal == Terminal::controlling_only) {
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    slave_name_ = name;
    terminal_only_ = true;
    ctty_fd_ = slave;
  }
  if (o.terminal != Terminal::none && o.terminal != Terminal::controlling_only) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = o.columns;
    if (openpty(&master_, &slave, nullptr, nullptr, o.columns > 0 ? &size : nullptr) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    slave_name_ = name;
    child_in = child_out = slave;
    out_fd_ = master_;
    if (o.terminal == Terminal::controlling) child_err = slave;
  } else if (!o.input.empty() || o.input_stays_open) {
    int in_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
    child_in = in_pipe[0];
    in_write_ = in_pipe[1];
    keep_input_open_ = o.input_stays_open;
    // What fits goes in before the program starts, the rest as it reads.
    fcntl(in_write_, F_SETFL, O_NONBLOCK);
    pending_input_ = o.input;
    write_pending_input();
  }
  if (out_fd_ < 0) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    out_fd_ = out_pipe[0];
    child_out = out_pipe[1];
  }
  if (child_err < 0 && o.merge_output) child_err = child_out;
  if (child_err < 0) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
    err_fd_ = err_pipe[0];
    child_err = err_pipe[1];
  }
  out_open_ = true;

  try {
    // fork where the child must do what posix_spawn cannot: run a function,
    // take a controlling terminal, or follow the test program's death.
    if (o.function || o.terminal == Terminal::controlling || o.terminal == Terminal::controlling_only ||
        o.end_with_parent) {
      fork_and_run(o, child_in, child_out, child_err);
    } else {
      spawn(o, child_in, child_out, child_err);
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    if (child_err != child_out && child_err != slave) close(child_err);
    if (child_out != slave) close(child_out);
    if (child_in >= 0 && child_in != slave) close(child_in);
    if (slave >= 0) close(slave);
    if (out_fd_ != master_) close_fd(out_fd_);
    close_fd(master_);
    close_fd(err_fd_);
    close_fd(in_write_);
    throw;
  }
  // The terminal's side stays open here too while it is only the child's
  // controlling terminal: its output is then never cut short with EIO in the
  // moments when the child holds no descriptor of it.
  if (slave >= 0 && !terminal_only_) close(slave);
  if (child_out != slave) close(child_out);
  if (child_err != slave && child_err != child_out) close(child_err);
  if (child_in >= 0 && child_in != slave) {
    if (keep_input_open_) {
      in_read_ = child_in;
    } else {
      close(child_in);
    }
  }
}

// For children that need neither a function, a controlling terminal nor the parent-death signal. A
// program that cannot be started may throw here, whereas fork_and_run() shows it as exit status
// 127.
void Child::spawn(const Options& o, int in_fd, int out_fd, int err_fd) {
  const std::string program = program_for(o);
  std::vector<std::string> argv_text = o.argv, env_text = environment_for(o);
  std::vector<char*> argv = pointers_to(argv_text), envp = pointers_to(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child would otherwise inherit the test
  // program's setting.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: a terminal it is given becomes its own.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which fail() reads.
    errno = rc;
    fail("posix_spawn " + program);
  }
}

void Child::fork_and_run(const Options& o, int in_fd, int out_fd, int err_fd) {
  std::string program;
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  if (!o.function) {
    program = program_for(o);
    argv_text = o.argv;
    env_text = environment_for(o);
    argv = pointers_to(argv_text);
    envp = pointers_to(env_text);
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ > 0) return;

  // The child: only calls that are safe after fork in a threaded program,
  // up to the exec.
  if (o.end_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
  }
  signal(SIGPIPE, SIG_DFL);
  setsid();
  if (o.terminal == Terminal::controlling) ioctl(in_fd, TIOCSCTTY, 0);
  if (o.terminal == Terminal::controlling_only) ioctl(ctty_fd_, TIOCSCTTY, 0);
  if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  place(in_fd, 0);
  place(out_fd, 1);
  place(err_fd, 2);
  if (o.function) {
    int status = 127;
    try {
      status = o.function();
    } catch (...) {
    }
    std::fflush(stdout);
    _exit(status);
  }
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

Child::~Child() {
  terminate();
  close_fd(ctty_fd_);
  if (out_fd_ != master_) close_fd(out_fd_);
  close_fd(master_);
  close_fd(err_fd_);
  close_fd(in_write_);
  close_fd(in_read_);
}

// waitpid yields the status a single time, so exited_ and status_ keep it for later calls. Without
// block it returns false while the child runs.
bool Child::reap(bool block) {
  if (exited_) return true;
  if (pid_ > 0 && waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) exited_ = true;
  return exited_;
}

void Child::terminate() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void Child::send_signal(int signal_number) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
}

bool Child::signalled() const { return exited_ && WIFSIGNALED(status_); }

// Writes until the pipe is full and leaves the rest for pump(). With 100000 bytes and a pipe that
// holds 65536, the first call leaves 34464 pending. A closed reader shows up as EPIPE because
// SIGPIPE is ignored.
void Child::write_pending_input() {
  while (in_write_ >= 0 && !pending_input_.empty()) {
    const ssize_t n = write(in_write_, pending_input_.data(), pending_input_.size());
    if (n > 0) {
      pending_input_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      pending_input_.clear();  // the child closed its end
    }
  }
  // Closing the write end is what lets the child see the end of its input.
  if (pending_input_.empty() && !keep_input_open_) close_fd(in_write_);
}

void Child::pump(int timeout_ms) {
  pollfd fds[4];
  nfds_t n = 0;
  if (out_open_) fds[n++] = {out_fd_, POLLIN, 0};
  if (terminal_only_) fds[n++] = {master_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (in_write_ >= 0 && !pending_input_.empty()) fds[n++] = {in_write_, POLLOUT, 0};
  if (n == 0) {
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  if (poll(fds, n, timeout_ms) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_write_) {
      write_pending_input();
      continue;
    }
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (terminal_only_ && fds[i].fd == master_) {
      // EIO once no process has the terminal open any more.
      if (got > 0) terminal_out_.append(buf, static_cast<size_t>(got));
      continue;
    }
    const bool is_err = fds[i].fd == err_fd_;
    if (got > 0) {
      (is_err ? err_ : out_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of the stream (for a pseudo-terminal: EIO once the child's side
      // is closed; the terminal itself stays open for echo_enabled).
      if (is_err) {
        close_fd(err_fd_);
      } else {
        out_open_ = false;
        if (out_fd_ != master_) close_fd(out_fd_);
      }
    }
  }
}

bool Child::wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so output already read counts even with a timeout of zero.
    if (done(out_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!out_open_ && err_fd_ < 0) return done(out_);
    // The cap also keeps the cast to int in range for long timeouts.
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

bool Child::wait_for_terminal_text(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (terminal_out_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
  return true;
}

bool Child::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pumping between the checks is needed: a child blocked on a full output pipe would never exit.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
  // Collect what is left in the pipes; a descendant that keeps one open
  // gets a few seconds more at the most.
  const auto drained = std::max(deadline, std::chrono::steady_clock::now() + 5s);
  while ((out_open_ || err_fd_ >= 0) && std::chrono::steady_clock::now() < drained) pump(200);
  // Also reached when a pipe is still open after the drain time; the status holds, but the output
  // may be incomplete.
  return shell_status(status_);
}

// The text passes through the line discipline like typed keys, so a child reading whole lines gets
// nothing until a newline is sent.
void Child::write_input(const std::string& text) {
  if (master_ < 0) throw std::runtime_error("no terminal to write to");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write to the terminal");
    done += static_cast<size_t>(n);
  }
}

void Child::resize(unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
  // The terminal signals its foreground group, which a child that does not
  // have it as its controlling terminal is not in.
  send_signal(SIGWINCH);
}

// O_NOCTTY keeps the test program from acquiring this terminal as its own controlling one.
bool Child::echo_enabled() const {
  if (slave_name_.empty()) throw std::runtime_error("no terminal");
  // The terminal's own side holds the settings its line discipline uses.
  const int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail("open " + slave_name_);
  termios mode{};
  const int ok = tcgetattr(slave, &mode);
  close(slave);
  if (ok != 0) fail("tcgetattr");
  return (mode.c_lflag & ECHO) != 0;
}

// Non-blocking, because the write end may still be open here and an empty pipe would make read
// wait. The flag is shared with the child's standard input and the bytes are consumed, so call it
// once the child has ended. Input still in pending_input_ is not included.
std::string Child::unread_input() {
  if (in_read_ < 0) return "";
  fcntl(in_read_, F_SETFL, O_NONBLOCK);
  std::string left;
  char buf[4096];
  for (ssize_t n; (n = read(in_read_, buf, sizeof buf)) > 0;) left.append(buf, static_cast<size_t>(n));
  return left;
}

ProcessResult run_process(const Child::Options& options, std::chrono::milliseconds limit) {
  Child child(options);
  std::optional<int> status = child.wait_exit(limit);
  if (!status) {
    child.terminate();
    // 137, the same value as for a child killed by SIGKILL from elsewhere. Output read up to the
    // limit is still returned.
    status = 128 + SIGKILL;
  }
  return {*status, child.out(), child.err()};
}

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env, const std::string& input) {
  Child::Options o;
  o.argv = argv;
  o.search_path = true;
  // For a name given twice the last value wins.
  for (const auto& [name, value] : env) o.env_set[name] = value;
  o.input = input;
  return run_process(o);
}

// Static, as both constructors call it to initialise child_. An empty function selects the program
// in argv.
Child::Options PtyProcess::options_for(std::vector<std::string> argv, const Environment& env,
                                       std::function<int()> function) {
  Child::Options o;
  o.argv = std::move(argv);
  o.search_path = true;
  for (const auto& [name, value] : env) o.env_set[name] = value;
  o.function = std::move(function);
  o.terminal = Terminal::controlling;
  return o;
}

PtyProcess::PtyProcess(const std::function<int()>& child) : child_(options_for({}, {}, child)) {}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const Environment& env)
    : child_(options_for(argv, env, nullptr)) {}

// Searching from consumed_ keeps a repeated prompt from matching twice. In "PIN: PIN: " the first
// call for "PIN: " sets consumed_ to 5, the second matches at 5 and sets it to 10. A failed call
// leaves it unchanged.
bool PtyProcess::wait_for(const std::string& text) {
  size_t at = std::string::npos;
  const bool found = child_.wait_for(
      [&](const std::string& out) {
        at = out.find(text, consumed_);
        return at != std::string::npos;
      },
      20s);
  if (!found) return false;
  consumed_ = at + text.size();
  return true;
}

// A child that outlasts the limit is killed, so this returns 137 rather than leaving it running.
int PtyProcess::finish() {
  const std::optional<int> status = child_.wait_exit(20s);
  if (status) return *status;
  child_.terminate();
  return 128 + SIGKILL;
}

}  // namespace test_support
