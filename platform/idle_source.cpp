/*
 * Measures how long the user has been idle, from the last input tick on Windows and from busctl's
 * output elsewhere. There LogindIdle::read spawns the program, collects its output through a pipe
 * under a deadline, reaps it and hands the text to logind_idle_from, which parses it against the
 * monotonic clock. Failures come back as a reading with known false and a problem text.
 * system_idle_source picks the source and, outside Windows, tries it once before returning it.
 */
#include "platform/idle_source.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

// One line of the answer: "X VALUE", with the type letter X.
bool take_line(std::string_view& text, char type, std::string_view& value) {
  // From "b true\nt 123\n" with type b, value becomes "true" and text keeps "t 123\n". A last line
  // without a line feed is taken whole. The text moves on even when the line is refused.
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  if (line.size() < 3 || line[0] != type || line[1] != ' ') return false;
  value = line.substr(2);
  return true;
}

// What a program said, made printable and short: for a problem text.
std::string printable(std::string_view text) {
  std::string out;
  // Looks at 200 bytes at most. Line breaks and tabs become one space, so "a\r\nb" gives "a b",
  // and a non-ASCII letter gives one '?' for each of its bytes.
  for (char c : text.substr(0, 200)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
      out += c;
    } else {
      out += '?';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

IdleReading logind_idle_from(std::string_view answer, uint64_t now_monotonic_us) {
  IdleReading r;
  // take_line eats answer from the front, so the full text is kept for the problem message.
  const std::string_view whole = answer;
  std::string_view hint;
  std::string_view since;
  if (!take_line(answer, 'b', hint) || !take_line(answer, 't', since) || (hint != "true" && hint != "false") ||
      since.empty() || since.size() > 20) {
    r.problem = "unexpected answer from busctl: " + printable(whole.substr(0, 80));
    return r;
  }
  uint64_t since_us = 0;
  for (char c : since) {
    if (c < '0' || c > '9') {
      r.problem = "unexpected answer from busctl: " + printable(since);
      return r;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses a digit that would overflow 64 bits. After 1844674407370955161 a 5 still fits,
    // giving UINT64_MAX, but for a 6 the bound drops to 1844674407370955160 and the answer is
    // refused.
    if (since_us > (UINT64_MAX - digit) / 10) {
      r.problem = "unexpected answer from busctl: " + printable(since);
      return r;
    }
    since_us = since_us * 10 + digit;
  }
  r.known = true;
  if (hint == "false") {
    r.idle_seconds = 0;
  } else if (since_us == 0) {
    r.idle_seconds = IDLE_FOREVER_SECONDS;
  } else {
    // With now at 95000000 and since at 35000000 the result is 60 s. The comparison keeps the
    // unsigned subtraction from wrapping when since is not in the past.
    r.idle_seconds = now_monotonic_us > since_us ? static_cast<double>(now_monotonic_us - since_us) / 1e6 : 0.0;
  }
  return r;
}

#if defined(_WIN32)

IdleReading LogindIdle::read() {
  IdleReading r;
  r.problem = "busctl is not run on Windows";
  return r;
}

namespace {

class LastInputIdle : public IdleSource {
 public:
  IdleReading read() override {
    IdleReading r;
    LASTINPUTINFO info{};
    // The call requires the structure's size to be filled in beforehand.
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) {
      r.problem = "GetLastInputInfo failed (error " + std::to_string(GetLastError()) + ")";
      return r;
    }
    // Both in milliseconds since boot, the input time in 32 bits: the
    // difference in 32 bits is right across the wrap every 49.7 days.
    const uint32_t idle_ms = static_cast<uint32_t>(GetTickCount64()) - static_cast<uint32_t>(info.dwTime);
    r.known = true;
    r.idle_seconds = static_cast<double>(idle_ms) / 1000.0;
    return r;
  }
};

}  // namespace

std::unique_ptr<IdleSource> system_idle_source(std::string& why_not) {
  why_not.clear();
  return std::make_unique<LastInputIdle>();
}

#else

namespace {

// The same clock as IdleSinceHintMonotonic, so the two values can be subtracted.
uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Closes the descriptor when it goes.
struct Fd {
  // Negative means nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

IdleReading LogindIdle::read() {
  IdleReading r;
  // Asked before the spawn: where posix_spawn cannot see the exec fail (a
  // vfork-less emulator, an old libc), a missing program would otherwise
  // show only as a child that exited with 127.
  if (::access(busctl_.c_str(), X_OK) != 0) {
    r.problem = "cannot run " + printable(busctl_) + ": " + std::strerror(errno);
    return r;
  }
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the dup2 copies on 1 and 2
  // lack the flag and survive.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.problem = std::string("cannot run busctl: ") + std::strerror(errno);
    return r;
  }
  Fd out{fds[0]};
  Fd child_end{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end.fd, 1);
  // Error output joins the answer, so the program's own complaint can be quoted in the problem
  // text.
  posix_spawn_file_actions_adddup2(&actions, child_end.fd, 2);
  // The miner's threads block the stop signals for the thread that waits
  // for them: the child gets an empty mask and the default handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {busctl_,
                                   "--system",
                                   "get-property",
                                   "org.freedesktop.login1",
                                   "/org/freedesktop/login1/user/self",
                                   "org.freedesktop.login1.User",
                                   "IdleHint",
                                   "IdleSinceHintMonotonic"};
  // These pointers refer into args, which must stay unchanged until the spawn; the list must end
  // in null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, busctl_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child_end.fd);
  // The parent's write end has to be closed, or the read below would never see end of file. The -1
  // stops the destructor from closing the number a second time.
  child_end.fd = -1;
  if (spawned != 0) {
    r.problem = "cannot run " + printable(busctl_) + ": " + std::strerror(spawned);
    return r;
  }

  std::string answer;
  bool cut = false;
  bool late = false;
  const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as late.
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    char buffer[1024];
    const ssize_t n = ::read(out.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program closed its output
    answer.append(buffer, static_cast<size_t>(n));
    // Exactly 4096 bytes still pass. Since one read adds at most 1024, the answer never grows
    // beyond 5120.
    if (answer.size() > OUTPUT_LIMIT) {
      cut = true;
      break;
    }
  }
  // The kill comes first because the wait below then blocks until the child is gone.
  if (late || cut) ::kill(pid, SIGKILL);
  int status = 0;
  // After its output has closed the program ends at once; a program that
  // closed it and lingers is killed once the time is up. Looked at after
  // 0.1 ms, then twice as long each time, at most every 10 ms.
  long wait_ns = 100 * 1000;
  for (;;) {
    // Reaping the child here keeps it from staying behind as a zombie.
    const pid_t done = ::waitpid(pid, &status, late || cut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        late = true;
        ::waitpid(pid, &status, 0);
        break;
      }
      timespec pause{0, wait_ns};
      nanosleep(&pause, nullptr);
      // The pauses run 0.1, 0.2, 0.4 and so on to 6.4 ms, then stay at 10 ms.
      wait_ns = std::min(wait_ns * 2, 10L * 1000 * 1000);
    }
  }
  // Checked before the exit status, since a child killed here would otherwise be reported only as
  // "busctl failed".
  if (late) {
    r.problem = "busctl gave no answer within " + std::to_string(TIME_LIMIT.count() / 1000) + " s";
    return r;
  }
  if (cut) {
    r.problem = "busctl said more than " + std::to_string(OUTPUT_LIMIT) + " bytes";
    return r;
  }
  // The exit code has meaning only after a normal exit, so a death by signal is caught first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.problem = "busctl failed";
    const std::string said = printable(answer);
    if (!said.empty()) r.problem += ": " + said;
    return r;
  }
  return logind_idle_from(answer, monotonic_us());
}

std::unique_ptr<IdleSource> system_idle_source(std::string& why_not) {
  why_not.clear();
  std::string busctl;
  for (const char* path : {"/usr/bin/busctl", "/bin/busctl"}) {
    if (::access(path, X_OK) == 0) {
      busctl = path;
      break;
    }
  }
  if (busctl.empty()) {
    why_not = "no login manager to ask for the user's idle time (busctl, part of systemd, is not installed)";
    return nullptr;
  }
  auto source = std::make_unique<LogindIdle>(busctl);
  // This trial runs the program for real and can hold the caller for about TIME_LIMIT.
  const IdleReading first = source->read();
  if (!first.known) {
    why_not = "the login manager gives no idle time for this user (" + first.problem + ")";
    return nullptr;
  }
  return source;
}

#endif
