// The real velquor-miner as an operator lives with it: how it stops (the
// summary and the signal's status), its log form, where the password comes
// from, and the keys on a terminal. Against the real velquor-testnode.
#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;

const char kPassword[] = "operator pass 5";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when the line starts with a time stamp ("2026-12-20 14:03:52 ") and
// has more after it.
bool stamped(const std::string& line) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd ";
  if (line.size() <= sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}

class Operator : public testing::Test {
 protected:
  void SetUp() override { wallet = create_wallet(dir.path(), "op", kPassword); }

  Child::Options miner(const std::vector<std::string>& more) const {
    Child::Options o;
    o.argv = {VELQUOR_MINER_EXE, "--wallet", "op", "--wallet-dir", dir.path()};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env_set["VELQUOR_OP_PASSWORD"] = kPassword;
    return o;
  }

  TempDir dir;
  Wallet wallet;
};

// Ctrl-C and SIGTERM: the workers stop, the run's summary is the last word,
// and the process ends by the signal, as a shell or service manager expects.
TEST_F(Operator, StopSignalsEndWithASummaryAndTheSignalsStatus) {
  TestNode node({"--http-port", "0", "--target", "2^252"});
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Child m(miner({"--nodes", node.http_url(), "--threads", "2", "--wallet-password-env", "VELQUOR_OP_PASSWORD"}));
    ASSERT_TRUE(m.wait_for_text("] hit=testnode", kLong)) << m.out() << m.err();
    ASSERT_TRUE(m.wait_for_text("  hashing: ", kLong)) << m.out();  // the workers are hashing
    std::this_thread::sleep_for(1500ms);
    const auto sent = std::chrono::steady_clock::now();
    kill(m.pid(), sig);
    ASSERT_EQ(m.wait_exit(20s), 128 + sig) << m.out() << m.err();
    // The workers are waited for at most 1.5 s; anything near that bound
    // means a stop that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string& out = m.out();
    const size_t summary = out.find("  stopped by " + name + " after ");
    ASSERT_NE(summary, std::string::npos) << out;
    const std::string tail = out.substr(summary);
    EXPECT_NE(tail.find(" hashes, average "), std::string::npos) << tail;
    EXPECT_NE(tail.find("  shares: "), std::string::npos) << tail;
    EXPECT_NE(tail.find("  nodes used: " + node.http_url() + "\n"), std::string::npos) << tail;
    EXPECT_EQ(out.substr(out.size() - node.http_url().size() - 1), node.http_url() + "\n") << "the summary is last";
    unsigned long long hashes = 0;
    ASSERT_EQ(std::sscanf(tail.c_str(), "  stopped by %*s after %*[^:]: %llu hashes", &hashes), 1) << tail;
    EXPECT_GT(hashes, 0u);
    EXPECT_EQ(m.err(), "");
  }
}

// Output that is not a terminal is a log: no carriage returns, a time stamp
// at the start of every line after the banner, and a status line at the
// interval asked for.
TEST_F(Operator, LogModeStampsEveryLineAndWritesStatusLines) {
  TestNode node({"--http-port", "0", "--target", "2^250"});
  Child m(miner({"--nodes", "http://127.0.0.1:1," + node.http_url(), "--threads", "1", "--wallet-password-env",
                 "VELQUOR_OP_PASSWORD", "--status-interval", "1"}));
  ASSERT_TRUE(m.wait_for([](const std::string& out) { return count_of(out, "  status: ") >= 3; }, kLong))
      << m.out() << m.err();
  kill(m.pid(), SIGTERM);
  ASSERT_EQ(m.wait_exit(20s), 128 + SIGTERM);

  const std::string& out = m.out();
  EXPECT_EQ(out.find('\r'), std::string::npos) << "a log has no rewritten line";
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Velquor Miner Version 1.0");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(stamped(lines[i])) << "line " << i << ": " << lines[i];
  EXPECT_NE(out.find(" Wallet: op  |  address: " + wallet.address + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   [http://127.0.0.1:1] no work: connection refused\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" [" + node.http_url() + "] hit=testnode"), std::string::npos) << out;
  size_t status_lines = 0;
  for (const std::string& line : lines) {
    double rate = 0, seconds = 0;
    unsigned long long attempts = 0, accepted = 0, rejected = 0, stale = 0, lost = 0, blocks = 0;
    char node_text[200] = {};
    if (line.size() > 20 &&
        std::sscanf(line.c_str() + 20,
                    "  status: %lf H/s over %lf s | %llu accepted, %llu rejected | %llu stale, %llu lost | "
                    "node: %199s | blocks: %llu | attempts: %llu",
                    &rate, &seconds, &accepted, &rejected, &stale, &lost, node_text, &blocks, &attempts) == 9) {
      EXPECT_EQ(node_text, node.http_url()) << line;
      ++status_lines;
    }
  }
  EXPECT_GE(status_lines, 3u) << out;
}

// Where the password comes from, and what is said when it cannot be had.
TEST_F(Operator, PasswordSources) {
  const std::string good_file = dir.path() + "/pw-good";
  const std::string open_file = dir.path() + "/pw-open";
  for (const std::string& path : {good_file, open_file}) std::ofstream(path) << kPassword << "\n";
  chmod(good_file.c_str(), 0600);
  chmod(open_file.c_str(), 0644);
  const std::string started = "Wallet: op  |  address: ";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool unset_variable = false;
    int status;         // -1: the miner starts (and is stopped here)
    std::string err;    // the whole standard error
  } cases[] = {
      {"variable", {"--wallet-password-env", "VELQUOR_OP_PASSWORD"}, false, -1, "no work available on any node at startup.\n"},
      {"file", {"--wallet-password-file", good_file}, true, -1, "no work available on any node at startup.\n"},
      {"no threads",
       {"--wallet-password-file", good_file, "--threads", "0"},
       true,
       -1,
       "warning: --threads 0 starts no worker threads: nothing will be mined.\nno work available on any node at startup.\n"},
      // Where the password is to come from is a setting: mended, not retried.
      {"file others can read",
       {"--wallet-password-file", open_file},
       true,
       2,
       "cannot use the password file " + open_file + ": it is readable by group or others (chmod 600 " + open_file +
           ")\n"},
      {"missing file", {"--wallet-password-file", dir.path() + "/none"}, true, 2,
       "cannot use the password file " + dir.path() + "/none: No such file or directory\n"},
      // Standard input at its end, as under a service manager: no password.
      {"none", {}, true, 2, "no password given: set --wallet-password-env or --wallet-password-file\n"},
      {"variable not set", {"--wallet-password-env", "VELQUOR_OP_PASSWORD"}, true, 2,
       "no password given: the variable VELQUOR_OP_PASSWORD named by --wallet-password-env is not set\n"},
      {"wallet not there, asked before any password",
       {"--wallet", "nobody"},
       true,
       1,
       "Wallet 'nobody' not found at " + dir.path() + "/wallet_nobody.json. Create one with: velquor-wallet "
       "--wallet-dir " + dir.path() + " create nobody\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child::Options o = miner(c.args);
    o.argv.insert(o.argv.end(), {"--nodes", ","});
    if (c.unset_variable) o.env_set.erase("VELQUOR_OP_PASSWORD");
    Child m(o);
    if (c.status == -1) {
      ASSERT_TRUE(m.wait_for_text(started + wallet.address, kLong)) << m.out() << m.err();
      ASSERT_TRUE(m.wait_for_text("  paused: no node has work that can be mined (no candidate nodes)", kLong)) << m.out();
      kill(m.pid(), SIGTERM);
      EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
    } else {
      EXPECT_EQ(m.wait_exit(kLong), c.status);
      EXPECT_EQ(m.out().find(started), std::string::npos) << m.out();
      const bool prompted = c.name == "none" || c.name == "variable not set";
      EXPECT_EQ(m.out().find("Password for wallet"), prompted ? m.out().find("Password for wallet") : std::string::npos);
    }
    // Each line stamped, as every line of a log.
    EXPECT_EQ(without_stamps(m.err()), c.err);
    for (const std::string& line : lines_of(m.err())) EXPECT_TRUE(stamped(line)) << line;
  }
}

// Every secret file the miner reads (the wallet, the password file, the API
// token file) goes through one reader: a FIFO without a writer, a directory,
// an empty file, one over the limit and one others can read are each refused
// at once with the cause; a good one is used.
TEST_F(Operator, SecretFilesAreRefusedWithTheirCause) {
  const std::string token = "operator-token-9f2c";
  struct Use {
    std::string name;
    std::string good_content;
    size_t limit;
    std::string refusal_head;  // before the path
    int status;                // of a refusal: a token the API cannot use is a usage error
    std::function<std::vector<std::string>(const std::string& path)> args;
  };
  const std::string wallet_content = read_file(wallet_file_path(dir.path(), "op"));
  const Use uses[] = {
      {"wallet", wallet_content, 65536, "cannot read wallet file ", 1,
       [&](const std::string& path) {
         const std::string base = std::filesystem::path(path).filename().string();
         const std::string name = base.substr(7, base.size() - 12);  // wallet_NAME.json
         return std::vector<std::string>{"--wallet", name, "--wallet-password-env", "VELQUOR_OP_PASSWORD"};
       }},
      {"password file", std::string(kPassword) + "\n", 4096, "cannot use the password file ", 2,
       [](const std::string& path) { return std::vector<std::string>{"--wallet-password-file", path}; }},
      {"token file", token + "\n", 4096, "cannot use the API token file ", 2,
       [](const std::string& path) {
         return std::vector<std::string>{"--wallet-password-env", "VELQUOR_OP_PASSWORD", "--api", "127.0.0.1:0",
                                         "--api-token-file", path};
       }},
  };
  enum Kind { fifo, directory, empty, too_long, group_readable, good };
  const struct {
    Kind kind;
    std::string name;
  } kinds[] = {{fifo, "fifo"},         {directory, "directory"},           {empty, "empty"},
               {too_long, "too-long"}, {group_readable, "group-readable"}, {good, "good"}};
  for (const Use& use : uses) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(use.name + ": " + k.name);
      const std::string path = use.name == "wallet" ? wallet_file_path(dir.path(), k.name)
                                                    : dir.path() + "/" + k.name + "-" + use.name.substr(0, 5);
      std::string cause;
      switch (k.kind) {
        case fifo:
          ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
          cause = "is not a regular file (a FIFO)";
          break;
        case directory:
          std::filesystem::create_directory(path);
          cause = "is a directory";
          break;
        case empty:
          write_file(path, "");
          cause = "is empty";
          break;
        case too_long:
          write_file(path, use.good_content + std::string(use.limit, '\n'));
          cause = "is longer than " + std::to_string(use.limit) + " bytes";
          break;
        case group_readable:
          write_file(path, use.good_content);
          cause = "is readable by group or others (chmod 600 " + path + ")";
          break;
        case good:
          write_file(path, use.good_content);
          break;
      }
      if (k.kind != fifo && k.kind != directory) chmod(path.c_str(), k.kind == group_readable ? 0640 : 0600);

      Child::Options o = miner(use.args(path));
      o.argv.insert(o.argv.end(), {"--nodes", ","});
      Child m(o);
      if (k.kind == good) {
        ASSERT_TRUE(m.wait_for_text("Wallet: ", kLong)) << m.out() << m.err();
        kill(m.pid(), SIGTERM);
        EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
        continue;
      }
      // Refused at once: a FIFO is never waited on.
      const std::optional<int> status = m.wait_exit(5s);
      if (!status) kill(m.pid(), SIGKILL);
      ASSERT_EQ(status, use.status) << "still running or wrong status; " << m.err();
      EXPECT_NE(m.err().find(use.refusal_head + path + ": it " + cause + "\n"), std::string::npos) << m.err();
      EXPECT_EQ(m.out().find("Wallet: "), std::string::npos) << m.out();
    }
  }
}

// Keys on a terminal: h shows the rate of each thread, p idles the workers
// (their processor time stops growing), r sets them going again.
TEST_F(Operator, KeysShowThreadRatesAndPauseTheWorkers) {
  TestNode node({"--http-port", "0", "--target", "1"});
  Child::Options o = miner({"--nodes", node.http_url(), "--threads", "2", "--wallet-password-env",
                            "VELQUOR_OP_PASSWORD"});
  o.terminal = Terminal::input_output;
  o.columns = 250;  // every message on one row, as the test reads it
  Child m(o);
  ASSERT_TRUE(m.wait_for_text("  hashing: ", kLong)) << m.out() << m.err();
  termios t{};
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return tcgetattr(m.pty_fd(), &t) == 0 && (t.c_lflag & ECHO) == 0; },
                         10s));
  std::this_thread::sleep_for(1500ms);

  m.write_input("h");
  ASSERT_TRUE(m.wait_for_text("    all    2:  ", 20s)) << m.out();
  const std::string table = m.out().substr(m.out().find("  hash rate per thread over the last "));
  EXPECT_NE(table.find("    thread   0: "), std::string::npos) << table;
  EXPECT_NE(table.find("    thread   1: "), std::string::npos) << table;
  EXPECT_EQ(m.out().find("h\r\n"), std::string::npos) << "the key was echoed";

  m.write_input("p");
  ASSERT_TRUE(m.wait_for_text("  paused (key p) -- press r to resume", 20s)) << m.out();
  m.wait_for([](const std::string&) { return false; }, 1s);
  const double before = cpu_seconds(m.pid());
  m.wait_for([](const std::string&) { return false; }, 2s);
  // Two hashing threads would use about 4 s of processor time here.
  const double paused_use = cpu_seconds(m.pid()) - before;
  EXPECT_LT(paused_use, 0.8) << "still hashing while paused";

  m.write_input("r");
  ASSERT_TRUE(m.wait_for_text("  resumed (key r)", 20s)) << m.out();
  // Hashing again, the workers pass half a second of processor time in a
  // quarter of a second on an idle machine; on a loaded one (several tests
  // at once on two cores, under a sanitizer) it can take many seconds, so the
  // watch waits up to 16 s. A miner still paused would need more than 16 s at
  // its paused rate to pass the mark.
  const double resumed = cpu_seconds(m.pid());
  const double mark = 0.5 + 8 * paused_use;
  EXPECT_TRUE(m.wait_for([&](const std::string&) { return cpu_seconds(m.pid()) - resumed > mark; }, 16s))
      << "not hashing again after r: " << cpu_seconds(m.pid()) - resumed << " s of processor time, mark " << mark;
}

// The workers as `top -H` shows them: named, at the lowest priority asked
// for, on the processor given. The supervisor keeps its own priority.
TEST_F(Operator, WorkerThreadsAreNamedLoweredAndPinned) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;  // one this test may run on
  Child m(miner({"--nodes", ",", "--threads", "2", "--wallet-password-env", "VELQUOR_OP_PASSWORD", "--cpu-priority",
                 "5", "--cpu-affinity", std::to_string(cpu)}));
  ASSERT_TRUE(m.wait_for_text("  paused: ", kLong)) << m.out() << m.err();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string tasks = "/proc/" + std::to_string(m.pid()) + "/task/";
  std::vector<std::string> workers;
  for (int i = 0; i < 2; ++i) workers.push_back("velquor-w" + std::to_string(i) + "\n");
  size_t found = 0;
  std::string names;
  // The workers set themselves up as soon as they run; give them that moment.
  for (int attempt = 0; attempt < 100 && found < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    found = 0;
    names.clear();
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      const std::string name = read(entry.path().string() + "/comm");
      names += name;
      if (std::find(workers.begin(), workers.end(), name) != workers.end()) ++found;
    }
  }
  ASSERT_EQ(found, 2u) << names;
  found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    const std::string dir = entry.path().string() + "/";
    const std::string name = read(dir + "comm");
    names += name;
    const std::string stat = read(dir + "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long nice = 0;
    for (int f = 3; f <= 19 && fields >> field; ++f) {
      if (f == 19) nice = std::stol(field);
    }
    std::string allowed;
    for (const std::string& line : lines_of(read(dir + "status"))) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find_first_not_of(" \t", 18));
    }
    if (std::find(workers.begin(), workers.end(), name) != workers.end()) {
      ++found;
      EXPECT_EQ(nice, 19) << name;
      EXPECT_EQ(allowed, std::to_string(cpu)) << name;
    } else if (entry.path().filename() == std::to_string(m.pid())) {
      EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0)) << "the supervisor";
    }
  }
  EXPECT_EQ(found, 2u) << names;
  EXPECT_EQ(without_stamps(m.err()), "no work available on any node at startup.\n");
}

}  // namespace
