// The command line and the self-test gate, run against the real executables:
// exit statuses, and what goes to standard output and to standard error.
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kBanner = "Velquor Miner Version 1.0\n";
const std::string kBadName =
    "a wallet name cannot contain \\ / : * ? \" < > | or control characters, nor end in a dot or a space (the "
    "wallet file must keep its name on every system): ";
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
  test_support::Child::Options o;
  o.program = exe;
  o.argv = {s.argv0.empty() ? exe : s.argv0};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_clear = true;
  for (const std::string& e : s.env) o.env_set[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  o.input = "not-read-by-anyone\n";
  o.input_stays_open = true;
  o.merge_output = s.merge;
  test_support::Child child(o);

  Result r;
  const std::optional<int> status = child.wait_exit(std::chrono::seconds(120));
  if (!status) child.terminate();
  if (status && !child.signalled()) r.status = *status;
  (s.merge ? r.merged : r.out) = child.out();
  r.err = child.err();
  r.stdin_left = child.unread_input();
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
      // "--threads" values that are no whole number up to 1024.
      {{"--threads", "abc", "--wallet", "w"}, 2,
       "invalid --threads value (a whole number up to 1024): abc\n"},
      {{"--wallet", "w", "--threads", "2147483648"}, 2,
       "invalid --threads value (a whole number up to 1024): 2147483648\n"},
      {{"--wallet", "w", "--threads", ""}, 2, "invalid --threads value (a whole number up to 1024): \n"},
      {{"--wallet", "w", "--threads", "100000"}, 2, "invalid --threads value (a whole number up to 1024): 100000\n"},
      {{"--wallet", "w", "--threads", "8x"}, 2, "invalid --threads value (a whole number up to 1024): 8x\n"},
      // Node URLs that name no node, refused before anything is asked.
      {{"--wallet", "w", "--nodes", "htp://node.example"}, 2,
       "invalid node URL 'htp://node.example': a node URL starts with http:// or https://\n"},
      {{"--wallet", "w", "--nodes", "https://a.example,ftp://node.example"}, 2,
       "invalid node URL 'ftp://node.example': a node URL starts with http:// or https://\n"},
      {{"--wallet", "w", "--nodes", "file:///etc/passwd"}, 2,
       "invalid node URL 'file:///etc/passwd': a node URL starts with http:// or https://\n"},
      {{"--wallet", "w", "--nodes", "https://a.example https://b.example"}, 2,
       "invalid node URL 'https://a.example https://b.example': it contains a space\n"},
      {{"--wallet", "w", "--nodes", "https://alice:S3cret@:443"}, 2,
       "invalid node URL 'https://alice:***@:443': it names no host\n"},
      // A wallet name that would reach outside the wallet directory, or that
      // some system cannot keep as a file name (on NTFS "a:b" is a hidden
      // stream of "a"): refused with the list. A path or file name where the
      // bare name belongs gets the options that say it.
      {{"--wallet", "a/../../w"}, 2,
       kBadName + "a/../../w\n--wallet takes the wallet's bare name and --wallet-dir its folder: --wallet-dir "
                  "a/../.. --wallet w\n"},
      {{"--wallet", "C:\\Users\\root\\My Wallets\\wallet_x.json"}, 2,
       kBadName + "C:\\Users\\root\\My Wallets\\wallet_x.json\n--wallet takes the wallet's bare name and --wallet-dir its "
                  "folder: --wallet-dir 'C:\\Users\\root\\My Wallets' --wallet x\n"},
      {{"--wallet", "a:b"}, 2, kBadName + "a:b\n"},
      {{"--wallet", "a*b"}, 2, kBadName + "a*b\n"},
      {{"--wallet", "a?b"}, 2, kBadName + "a?b\n"},
      {{"--wallet", "a|b"}, 2, kBadName + "a|b\n"},
      {{"--wallet", "w."}, 2, kBadName + "w.\n"},
      {{"--wallet", "w\x1b[2J"}, 2, kBadName + "w\\x1b[2J\n"},
      // The other options that read their value.
      {{"--wallet", "w", "--output", "tty"}, 2, "invalid --output value (auto, terminal or log): tty\n"},
      {{"--wallet", "w", "--status-interval", "-5"}, 2,
       "invalid --status-interval value (seconds, 0 to 86400): -5\n"},
      {{"--wallet", "w", "--cpu-priority", "6"}, 2, "invalid --cpu-priority value (0 to 5): 6\n"},
      {{"--wallet", "w", "--cpu-affinity", "3-1"}, 2,
       "invalid --cpu-affinity value (processor numbers and ranges such as 0,2-5): 3-1\n"},
      {{"--wallet", "w", "--wallet-password-file"}, 2, ""},
      {{"--wallet", "w", "--pause-on-active", "0"}, 2, "invalid --pause-on-active value (seconds, 1 to 86400): 0\n"},
      {{"--wallet", "w", "--pause-on-active", "86401"}, 2,
       "invalid --pause-on-active value (seconds, 1 to 86400): 86401\n"},
      {{"--wallet", "w", "--pause-on-battery", "--pause-on-active"}, 2, ""},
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
      // A help request: the synopsis, then the description of every option,
      // all on standard output.
      EXPECT_EQ(r.out.rfind("usage: velquor-miner ", 0), 0u) << shown(c.args);
      EXPECT_NE(r.out.find("--wallet-password-file PATH"), std::string::npos) << shown(c.args);
      EXPECT_EQ(r.err, "") << shown(c.args);
    } else {
      EXPECT_EQ(r.out, kBanner) << shown(c.args);
      EXPECT_EQ(r.err, c.err + usage(exe)) << shown(c.args);
    }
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

  // The help is all on standard output, its synopsis first (the banner's
  // version is in its text).
  const Result help = run(VELQUOR_MINER_EXE, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: velquor-miner --wallet WALLET", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Version 1.0"), std::string::npos) << help.out;
  for (const char* described :
       {"--wallet WALLET", "--wallet-dir DIR", "--wallet-password-env VAR", "--wallet-password-file PATH",
        "--nodes URL,URL,...", "--threads N", "--output auto|terminal|log", "--status-interval SECONDS",
        "--cpu-priority 0..5", "--cpu-affinity LIST", "--api HOST:PORT", "--api-token-env VAR",
        "--api-token-file PATH", "--pause-on-battery", "--pause-on-active SECONDS", "VELQUOR_POWER_SUPPLY_DIR",
        "--ca-file PATH", "--tls-pin sha256//BASE64", "GET / a dashboard page",
        "--version", "-h, --help", "HOME, USERPROFILE", "VELQUOR_SIMD",
        "VELQUOR_COMPILED", "Exit status:", "130", "143"}) {
    EXPECT_NE(help.out.find(described), std::string::npos) << described << " is not described:\n" << help.out;
  }
}

TEST(MinerCommandLine, UsageNamesTheProgramAsInvoked) {
  Spawn s;
  s.argv0 = "my-miner";
  const Result r = run(VELQUOR_MINER_EXE, {"--help"}, s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: my-miner --wallet WALLET", 0), 0u) << r.out;
  const Result error = run(VELQUOR_MINER_EXE, {"--bogus"}, s);
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.err, "unknown argument: --bogus\n" + usage("my-miner"));
}

TEST(MinerCommandLine, BannerPrecedesEverythingOnOneStream) {
  Spawn s;
  s.merge = true;
  const Result r = run(VELQUOR_MINER_EXE, {"--bogus"}, s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.merged, kBanner + "unknown argument: --bogus\n" + usage(VELQUOR_MINER_EXE));
}

// A node reached over plain HTTP on another machine is taken, with a warning
// that names it; one on this machine is not warned about.
TEST(MinerCommandLine, PlainHttpToAnotherMachineIsWarnedAbout) {
  const std::string dir = ::testing::TempDir() + "velquor-no-wallets";
  Spawn s;
  s.env = {"HOME=/nonexistent-home", "PW=secret"};
  const Result r = run(VELQUOR_MINER_EXE,
                       {"--wallet", "w", "--wallet-dir", dir, "--wallet-password-env", "PW", "--nodes",
                        "http://127.0.0.1:1,http://node.example:8080/"},
                       s);
  EXPECT_EQ(r.status, 1) << r.err;  // then the missing wallet ends the run
  EXPECT_EQ(r.err.find("warning: http://127.0.0.1:1 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: http://node.example:8080 is plain http:// to another machine: work and shares "
                       "travel unencrypted"),
            std::string::npos)
      << "named without its trailing slash: " << r.err;
}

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

// Where no login manager tells the user's idle time, --pause-on-active is
// refused with the reason and status 2, before the wallet is looked for and
// before a password is read.
TEST(MinerCommandLine, PauseOnActiveWithoutALoginManagerEndsBeforeAnythingIsAsked) {
  if (access("/run/dbus/system_bus_socket", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a system bus: the login manager may answer";
  }
  const std::string dir = ::testing::TempDir() + "velquor-no-wallets";
  const Result r = run(VELQUOR_MINER_EXE, {"--wallet", "w", "--wallet-dir", dir, "--pause-on-active", "60"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err.rfind("--pause-on-active is not available here: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("not found"), std::string::npos) << "the wallet is not looked for: " << r.err;
  EXPECT_EQ(r.stdin_left, "not-read-by-anyone\n");
}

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
      {{"--threads", "8", "--wallet", "w"}},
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

// Every program answers --version in the miner's form, with the project's
// version: a script or a bug report can ask any of them which release it is.
TEST(ProgramVersions, EveryToolAnswersInTheMinersForm) {
  const std::string version = VELQUOR_PROJECT_VERSION;
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    const char* product;
  } cases[] = {
      {VELQUOR_MINER_EXE, {"--version"}, "Miner"},
      {VELQUOR_WALLET_EXE, {"--version"}, "Wallet"},
      // After the options, before the command: still a request.
      {VELQUOR_WALLET_EXE, {"--wallet-dir", "/nonexistent", "--version", "show", "w"}, "Wallet"},
      {VELQUOR_BENCH_EXE, {"--version"}, "Bench"},
      {VELQUOR_BENCH_EXE, {"--threads", "1", "--version"}, "Bench"},
      {VELQUOR_TESTNODE_EXE, {"--version"}, "Testnode"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.exe, c.args);
    EXPECT_EQ(r.status, 0) << c.exe << shown(c.args);
    EXPECT_EQ(r.out, "Velquor " + std::string(c.product) + " Version " + version + "\n") << c.exe << shown(c.args);
    EXPECT_EQ(r.err, "") << c.exe << shown(c.args);
    // Nothing was started: no password asked, no hashing, no server.
    EXPECT_EQ(r.stdin_left, "not-read-by-anyone\n") << c.exe << shown(c.args);
  }
  EXPECT_EQ(kBanner, "Velquor Miner Version " + version + "\n");
}

TEST(SelfTestGate, UsageErrorsComeBeforeTheSelfTest) {
  const Result r = run(VELQUOR_MINER_FAILING_SELFTEST_EXE, {"--wallet", ""});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usage(VELQUOR_MINER_FAILING_SELFTEST_EXE));
}

}  // namespace
