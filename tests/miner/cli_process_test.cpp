// The command line and the self-test gate, run against the real executables:
// exit statuses, and what goes to standard output and to standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kBanner = "Velquor Miner Version 1.0\n";
const std::string kFailed = "Velquor self-test FAILED -- refusing to mine with a broken build.\n";

std::string usage(const std::string& program) {
  return "usage: " + program +
         " --wallet WALLET [--wallet-password-env VAR] [--nodes URL,URL,...] [--threads N] [--wallet-dir DIR]\n";
}

struct Result {
  int status = -1;  // exit status; -1 when killed or not exited
  std::string out;
  std::string err;
  std::string merged;     // both streams through one pipe, when asked for
  std::string stdin_left;  // what the program left unread on its standard input
};

struct Spawn {
  std::string argv0;  // defaults to the executable's path
  std::vector<std::string> env = {"HOME=/nonexistent-home"};
  bool merge = false;  // stdout and stderr into one pipe
};

// Standard input is a pipe that already holds a line ("a password") and stays
// open: a program that reads it either consumes the line or blocks.
Result run(const std::string& exe, const std::vector<std::string>& args, const Spawn& s = Spawn()) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  const std::string typed = "not-read-by-anyone\n";
  if (write(in_pipe[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
    throw std::runtime_error("write");

  std::vector<std::string> argv_text = {s.argv0.empty() ? exe : s.argv0};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = s.env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(s.merge ? out_pipe[1] : err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) close(fd);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  Result r;
  std::string& out = s.merge ? r.merged : r.out;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!timed_out && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);

  fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
  char buf[256];
  const ssize_t n = read(in_pipe[0], buf, sizeof buf);
  if (n > 0) r.stdin_left.assign(buf, static_cast<size_t>(n));
  close(in_pipe[0]);
  close(in_pipe[1]);
  return r;
}

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// ---- the product executable, on paths that end before the self-test ----

TEST(MinerCommandLine, ExitStatusTable) {
  const std::string exe = VELQUOR_MINER_EXE;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // usage() is appended
  } cases[] = {
      // Help requests: only where an option name is expected.
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--wallet", "w", "--threads", "2", "-h"}, 0, ""},
      {{"--wallet", "w", "--help", "--not-looked-at"}, 0, ""},
      {{"-h", "--wallet"}, 0, ""},
      // No wallet, or an empty one.
      {{}, 2, ""},
      {{"--nodes", "https://a"}, 2, ""},
      {{"--wallet", ""}, 2, ""},
      {{"--wallet", "w", "--wallet", ""}, 2, ""},
      // A known option with nothing after it.
      {{"--wallet"}, 2, ""},
      {{"--wallet", "w", "--threads"}, 2, ""},
      {{"--wallet", "w", "--wallet-dir"}, 2, ""},
      // Unknown arguments: joined values, short options, wrong case, strays.
      {{"--wallet=w"}, 2, "unknown argument: --wallet=w\n"},
      {{"-w", "w"}, 2, "unknown argument: -w\n"},
      {{"-t", "4", "--wallet", "w"}, 2, "unknown argument: -t\n"},
      {{"--Wallet", "w"}, 2, "unknown argument: --Wallet\n"},
      {{"--wallet", "w", "extra"}, 2, "unknown argument: extra\n"},
      {{"--wallet", "w", "--threads=4"}, 2, "unknown argument: --threads=4\n"},
      {{"--wallet", "w", "--bogus", "-h"}, 2, "unknown argument: --bogus\n"},
      // "--threads" values that are no int.
      {{"--threads", "abc", "--wallet", "w"}, 2,
       "invalid --threads value (not a whole number within int range): abc\n"},
      {{"--wallet", "w", "--threads", "2147483648"}, 2,
       "invalid --threads value (not a whole number within int range): 2147483648\n"},
      {{"--wallet", "w", "--threads", ""}, 2, "invalid --threads value (not a whole number within int range): \n"},
      // A wallet name that would reach outside the wallet directory.
      {{"--wallet", "a/../../w"}, 2, "a wallet name cannot contain a path separator: a/../../w\n"},
      {{"--wallet", "a\\w"}, 2, "a wallet name cannot contain a path separator: a\\w\n"},
      // The other options that read their value.
      {{"--wallet", "w", "--output", "tty"}, 2, "invalid --output value (auto, terminal or log): tty\n"},
      {{"--wallet", "w", "--status-interval", "-5"}, 2,
       "invalid --status-interval value (seconds, 0 to 86400): -5\n"},
      {{"--wallet", "w", "--cpu-priority", "6"}, 2, "invalid --cpu-priority value (0 to 5): 6\n"},
      {{"--wallet", "w", "--cpu-affinity", "3-1"}, 2,
       "invalid --cpu-affinity value (processor numbers and ranges such as 0,2-5): 3-1\n"},
      {{"--wallet", "w", "--wallet-password-file"}, 2, ""},
      // The monitoring API's settings.
      {{"--wallet", "w", "--api", "127.0.0.1:http"}, 2,
       "invalid --api value (HOST:PORT, [IPV6]:PORT or PORT): 127.0.0.1:http\n"},
      {{"--wallet", "w", "--api-token-env", "T"}, 2, "--api-token-env and --api-token-file need --api\n"},
      {{"--wallet", "w", "--api", "9100", "--api-token-env", "T", "--api-token-file", "f"}, 2,
       "give the API token by --api-token-env or by --api-token-file, not both\n"},
  };
  for (const Case& c : cases) {
    const Result r = run(exe, c.args);
    EXPECT_EQ(r.status, c.status) << shown(c.args);
    if (c.status == 0) {
      // A help request: the banner, then the description of every option.
      EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << shown(c.args);
      EXPECT_NE(r.out.find("--wallet-password-file PATH"), std::string::npos) << shown(c.args);
    } else {
      EXPECT_EQ(r.out, kBanner) << shown(c.args);
    }
    EXPECT_EQ(r.err, c.err + usage(exe)) << shown(c.args);
    EXPECT_EQ(r.stdin_left, "not-read-by-anyone\n") << shown(c.args);
  }
}

TEST(MinerCommandLine, VersionAndHelp) {
  const Result version = run(VELQUOR_MINER_EXE, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, kBanner);
  EXPECT_EQ(version.err, "");
  // Where an option name is expected only; after an option it is its value.
  EXPECT_EQ(run(VELQUOR_MINER_EXE, {"--wallet", "w", "--version"}).status, 0);

  const Result help = run(VELQUOR_MINER_EXE, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage(VELQUOR_MINER_EXE));
  for (const char* described :
       {"--wallet WALLET", "--wallet-dir DIR", "--wallet-password-env VAR", "--wallet-password-file PATH",
        "--nodes URL,URL,...", "--threads N", "--output auto|terminal|log", "--status-interval SECONDS",
        "--cpu-priority 0..5", "--cpu-affinity LIST", "--api HOST:PORT", "--api-token-env VAR",
        "--api-token-file PATH", "--version", "-h, --help", "HOME, USERPROFILE", "VELQUOR_SIMD",
        "VELQUOR_COMPILED", "Exit status:", "130", "143"}) {
    EXPECT_NE(help.out.find(described), std::string::npos) << described << " is not described:\n" << help.out;
  }
}

TEST(MinerCommandLine, UsageNamesTheProgramAsInvoked) {
  Spawn s;
  s.argv0 = "my-miner";
  const Result r = run(VELQUOR_MINER_EXE, {"--help"}, s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("my-miner"));
}

TEST(MinerCommandLine, BannerPrecedesEverythingOnOneStream) {
  Spawn s;
  s.merge = true;
  const Result r = run(VELQUOR_MINER_EXE, {"--bogus"}, s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.merged, kBanner + "unknown argument: --bogus\n" + usage(VELQUOR_MINER_EXE));
}

#ifndef VELQUOR_MINER_HAS_CORE
TEST(MinerCommandLine, PassedSelfTestEndsPlainlyWhileMiningIsMissing) {
  const Result r = run(VELQUOR_MINER_EXE, {"--wallet", "w", "--nodes", ","});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "Velquor self-test passed.\nMining is not part of this build yet: stopping after the "
                             "self-test.\n");
}
#else
TEST(MinerCommandLine, PassedSelfTestHandsOverToTheWalletUnlock) {
  // No wallet in an empty directory: start-up goes past the gate and stops at
  // the wallet with its own failure.
  const std::string dir = ::testing::TempDir() + "velquor-no-wallets";
  Spawn s;
  s.env = {"HOME=/nonexistent-home", "PW=secret"};
  const Result r =
      run(VELQUOR_MINER_EXE, {"--wallet", "w", "--wallet-dir", dir, "--wallet-password-env", "PW", "--nodes", ","}, s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
  EXPECT_EQ(r.err.find("self-test FAILED"), std::string::npos) << r.err;
  EXPECT_NE(r.err, "");
}
#endif

// ---- with a broken hash module: every accepted command line meets the gate ----

TEST(SelfTestGate, FailureEndsWithStatusOneBeforeAnythingIsAsked) {
  const std::string exe = VELQUOR_MINER_FAILING_SELFTEST_EXE;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env = {"HOME=/nonexistent-home"};
  } cases[] = {
      {{"--wallet", "w"}},
      {{"--wallet", "--help"}},
      {{"--wallet", "-h"}},
      {{"--wallet", "a", "--wallet", "b"}},
      {{"--wallet", "w", "--wallet-password-env", "PW"}, {"PW=secret", "HOME=/nonexistent-home"}},
      {{"--wallet", "w", "--wallet-dir", "/nonexistent-wallets"}},
      {{"--nodes", "", "--wallet", "w"}},
      {{"--nodes", ",,,", "--wallet", "w"}},
      {{"--nodes", "https://a,,https://b,", "--wallet", "w"}},
      {{"--nodes", " https://a", "--wallet", "w"}},
      {{"--threads", "8x", "--wallet", "w"}},
      {{"--threads", "  +3", "--wallet", "w"}},
      {{"--threads", "-2", "--wallet", "w"}},
      {{"--threads", "0", "--wallet", "w"}},
      {{"--wallet", "w"}, {"HOME=", "USERPROFILE=/profiles/bo"}},
      {{"--wallet", "w"}, {}},
  };
  for (const Case& c : cases) {
    Spawn s;
    s.env = c.env;
    const Result r = run(exe, c.args, s);
    EXPECT_EQ(r.status, 1) << shown(c.args);
    EXPECT_EQ(r.out, kBanner) << shown(c.args);
    EXPECT_EQ(r.err, kFailed) << shown(c.args);
    // The typed line is still there: no password was read.
    EXPECT_EQ(r.stdin_left, "not-read-by-anyone\n") << shown(c.args);
  }
}

TEST(SelfTestGate, UsageErrorsComeBeforeTheSelfTest) {
  const Result r = run(VELQUOR_MINER_FAILING_SELFTEST_EXE, {"--wallet", ""});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usage(VELQUOR_MINER_FAILING_SELFTEST_EXE));
}

}  // namespace
