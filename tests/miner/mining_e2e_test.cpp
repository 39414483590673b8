// The real velquor-miner against the real velquor-testnode over loopback: it
// unlocks the wallet, announces work, mines shares the node verifies, follows
// a moved tip, fails over from a dead node, and reads the password through a
// pseudo-terminal with echo off.
#include "tests/support/certificates.h"
#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;

// The options run through /bin/sh, which first runs `setup` (a limit, a
// redirection) and then execs the program in its place.
Child::Options through_shell(Child::Options o, const std::string& setup) {
  std::vector<std::string> argv = {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""};
  argv.insert(argv.end(), o.argv.begin(), o.argv.end());
  o.argv = argv;
  return o;
}
using nlohmann::json;

const char kPassword[] = "correct horse 7";

// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

using test_support::live_lines;

// The highest "accepted shares" figure shown so far.
long shown_accepted(const std::string& out) {
  long best = -1;
  for (const test_support::LiveLine& l : live_lines(out)) best = std::max(best, static_cast<long>(l.accepted));
  return best;
}

std::string announce(const std::string& url) {
  return "[" + url + "] hit=testnode  freq=1420.405751 MHz  score=0.8750  difficulty=1\n";
}

// The same text as a terminal shows it (line feeds become CR LF).
std::string on_terminal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using test_support::without_stamps;

bool shows(Child& m, const std::string& text, std::chrono::milliseconds timeout) {
  return m.wait_for([&](const std::string& out) { return without_stamps(out).find(text) != std::string::npos; }, timeout);
}

class MiningEndToEnd : public testing::Test {
 protected:
  void SetUp() override { wallet = create_wallet(dir.path(), "e2e", kPassword); }

  Child::Options miner(const std::vector<std::string>& nodes, int threads, bool password_in_env = true) {
    std::string list;
    for (const auto& n : nodes) list += (list.empty() ? "" : ",") + n;
    Child::Options o;
    // The live hash-rate line is what these tests read, also through a pipe.
    o.argv = {VELQUOR_MINER_EXE, "--wallet", "e2e", "--wallet-dir", dir.path(), "--nodes", list, "--threads",
              std::to_string(threads), "--wallet-password-env", "VELQUOR_E2E_PASSWORD", "--output", "terminal"};
    if (password_in_env) o.env_set["VELQUOR_E2E_PASSWORD"] = kPassword;
    else o.env_unset.push_back("VELQUOR_E2E_PASSWORD");
    return o;
  }

  std::string startup_lines(const std::vector<std::string>& nodes, int threads) const {
    std::string list;
    for (const auto& n : nodes) list += (list.empty() ? "" : ", ") + n;
    return "Velquor Miner Version 1.0\nWallet: e2e  |  address: " + wallet.address + "\nCandidate nodes: " + list +
           "  |  threads: " + std::to_string(threads) + "\n\n";
  }

  TempDir dir;
  Wallet wallet;
};

TEST_F(MiningEndToEnd, MinesSharesTheNodeVerifiesAndFollowsClosedBlocks) {
  TestNode node({"--http-port", "0", "--target", "2^254", "--block-every", "3"});
  const std::vector<std::string> nodes = {node.http_url()};
  Child m(miner(nodes, 2));

  // The third valid share closes block 1 (a share of another worker may land
  // at the same moment, so the accepted figure is 3 or more).
  const std::string closed = "\n  BLOCK CLOSED! (#1)  blocks: 1  accepted shares: ";
  ASSERT_TRUE(m.wait_for(
      [&](const std::string& raw) {
        const std::string out = without_stamps(raw);
        const size_t p = out.find(closed);
        if (p == std::string::npos) return false;
        const size_t digits = out.find_first_not_of("0123456789", p + closed.size());
        return digits != std::string::npos && digits > p + closed.size() && out[digits] == '\n';
      },
      kLong))
      << m.out() << m.err();
  // The closed block moved the tip: the next poll fetches and announces new work.
  ASSERT_TRUE(m.wait_for([&](const std::string& out) { return count_of(out, announce(node.http_url())) >= 2; },
                         kLong))
      << m.out();
  ASSERT_TRUE(m.wait_for([](const std::string& out) { return shown_accepted(out) >= 3; }, kLong)) << m.out();

  const std::string out = without_stamps(m.out());
  EXPECT_EQ(out.substr(0, startup_lines(nodes, 2).size() + announce(node.http_url()).size()),
            startup_lines(nodes, 2) + announce(node.http_url()));
  const size_t again = out.find(announce(node.http_url()), startup_lines(nodes, 2).size() + 1);
  ASSERT_NE(again, std::string::npos);
  EXPECT_EQ(out[again - 1], '\n') << "the supervisor's form starts below the hash-rate line";
  EXPECT_FALSE(live_lines(out).empty());
  EXPECT_EQ(m.err(), "");

  const json stats = node.stats();
  EXPECT_GE(stats.at("valid").get<int>(), 3) << stats;
  EXPECT_EQ(stats.at("invalid"), 0) << "every share the miner sent must verify: " << stats;
  EXPECT_GE(stats.at("work_served").get<int>(), 2) << stats;
}

TEST_F(MiningEndToEnd, MovedTipIsFetchedAndAnnounced) {
  TestNode node({"--http-port", "0", "--target", "1"});  // no hits: only the tip changes the work
  Child m(miner({node.http_url()}, 1));
  ASSERT_TRUE(m.wait_for_text(announce(node.http_url()), kLong)) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for_text("\r  ", kLong));
  EXPECT_EQ(node.stats().at("work_served"), 1);

  node.control({{"advance", 1}});
  ASSERT_TRUE(m.wait_for([&](const std::string& out) { return count_of(out, announce(node.http_url())) >= 2; }, 30s))
      << m.out();
  EXPECT_NE(without_stamps(m.out()).find(std::string(test_support::kLiveLineEnd) + "\n" + announce(node.http_url())), std::string::npos)
      << "announced below the hash-rate line: " << m.out();
  const json stats = node.stats();
  EXPECT_EQ(stats.at("work_served"), 2) << stats;
  EXPECT_GE(stats.at("status_served").get<int>(), 1) << stats;
}

TEST_F(MiningEndToEnd, FailsOverWhenItsNodeDies) {
  TestNode first({"--http-port", "0", "--target", "1"});
  TestNode second({"--http-port", "0", "--target", "1"});
  const std::string dead = closed_port_url();
  const std::vector<std::string> nodes = {dead, first.http_url(), second.http_url()};
  Child m(miner(nodes, 1));
  // The unreachable first candidate is passed over at start-up, with the reason.
  ASSERT_TRUE(shows(m,
                    startup_lines(nodes, 1) + "  [" + dead + "] no work: connection refused\n" +
                        announce(first.http_url()),
                    kLong))
      << m.out() << m.err();

  first.kill();
  // Three failed polls, about 9 seconds, then the walk finds the third candidate.
  ASSERT_TRUE(shows(m, "\n" + announce(second.http_url()), 60s)) << m.out();
  EXPECT_EQ(second.stats().at("work_served"), 1);
}

// The miner trusts the public roots it embeds and nothing else: a node whose
// certificate comes from the run's throwaway CA has no work for it, even with
// VELQUOR_TEST_CA_FILE (the test programs' switch) naming that CA. The node
// presents its certificate (the refusal is the certificate check, not the
// connection) and hands out no work.
TEST_F(MiningEndToEnd, TrustsOnlyTheEmbeddedRoots) {
  const test_support::Pki& pki = test_support::test_pki();
  TestNode node({"--http-port", "0", "--https-port", "0", "--target", "1"}, &pki.trusted_server());
  Child::Options o = miner({node.https_url()}, 1);
  o.env_set["VELQUOR_TEST_CA_FILE"] = pki.trusted_ca_file();
  Child m(o);
  ASSERT_TRUE(shows(m,
                    startup_lines({node.https_url()}, 1) + "  [" + node.https_url() +
                        "] no work: certificate check failed\n",
                    kLong))
      << m.out() << m.err();
  ASSERT_TRUE(m.wait_for_text("\r  ", kLong)) << m.out() << m.err();
  EXPECT_EQ(without_stamps(m.err()), "no work available on any node at startup.\n");
  EXPECT_EQ(node.stats().at("work_served"), 0);
}

TEST_F(MiningEndToEnd, NoWorkAtStartupIsAWarningAndTheMinerStaysUp) {
  Child m(miner({closed_port_url()}, 1));
  ASSERT_TRUE(m.wait_for_text("\r  ", kLong)) << m.out() << m.err();
  EXPECT_EQ(without_stamps(m.err()), "no work available on any node at startup.\n");
  EXPECT_FALSE(m.wait_exit(100ms).has_value());
}

TEST_F(MiningEndToEnd, WorkerThreadsTheSystemRefusesAreReportedAndMiningGoesOn) {
  // A 1 TiB stack limit makes every thread stack a 1 TiB mapping: the system
  // refuses some (or, with heuristic overcommit, all) of 200 threads.
#if defined(__SANITIZE_THREAD__)
  // The stack limit also moves where the kernel places mappings, below the
  // range ThreadSanitizer's shadow memory allows; the report path has no
  // threads to race anyway.
  GTEST_SKIP() << "the stack limit conflicts with ThreadSanitizer's memory layout";
#endif
  Child::Options o = through_shell(miner({closed_port_url()}, 200), "ulimit -s 1073741824");
  Child m(o);
  ASSERT_TRUE(m.wait_for_text("\r  ", kLong)) << m.out() << m.err();
  // The thread that answers stop signals starts first and may be refused too.
  std::string err = without_stamps(m.err());
  const std::string no_watcher = "warning: could not start the thread that answers Ctrl-C and SIGTERM (";
  if (err.rfind(no_watcher, 0) == 0) {
    EXPECT_NE(err.find("): they end the miner without a summary.\n"), std::string::npos) << err;
    err = err.substr(err.find('\n') + 1);
  }
  // So may the submitter's: the workers then send their shares themselves.
  const std::string no_submitter = "warning: could not start the thread that submits shares (";
  if (err.rfind(no_submitter, 0) == 0) {
    EXPECT_NE(err.find("): the workers send them themselves, and wait for each answer.\n"), std::string::npos) << err;
    err = err.substr(err.find('\n') + 1);
  }
  int failed = -1, running = -1;
  char reason[200] = {};
  ASSERT_EQ(std::sscanf(err.c_str(), "could not start worker thread %d of 200 (%199[^)]); mining with %d threads.",
                        &failed, reason, &running),
            3)
      << m.err();
  EXPECT_EQ(err, "could not start worker thread " + std::to_string(failed) + " of 200 (" + reason +
                         "); mining with " + std::to_string(running) + " threads.\n" +
                         "no work available on any node at startup.\n");
  EXPECT_EQ(failed, running) << "threads 0 to N-1 run";
  EXPECT_FALSE(m.wait_exit(100ms).has_value()) << "the miner stays up";
}

TEST_F(MiningEndToEnd, WrongPasswordInTheEnvironmentEndsWithStatusOne) {
  Child::Options o = miner({closed_port_url()}, 1);
  o.env_set["VELQUOR_E2E_PASSWORD"] = "not the password";
  Child m(o);
  EXPECT_EQ(m.wait_exit(kLong), 1);
  EXPECT_EQ(without_stamps(m.err()), "Incorrect password.\n");
  EXPECT_EQ(m.out(), "Velquor Miner Version 1.0\n") << "no prompt when the variable holds a password";
}

// Waits until the terminal's echo is off (the prompt switches it off while it reads).
bool echo_goes_off(const Child& m) {
  for (int i = 0; i < 500; ++i) {
    termios t{};
    if (tcgetattr(m.pty_fd(), &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(MiningEndToEnd, PasswordPromptOnATerminalWithEchoOff) {
  TestNode node({"--http-port", "0", "--target", "1"});
  Child m([&] {
    Child::Options o = miner({node.http_url()}, 1, /*password_in_env=*/false);
    o.terminal = Terminal::input_output;
    o.columns = 250;  // every message on one row, as the test reads it
    return o;
  }());
  const std::string prompt = "Password for wallet 'e2e': ";
  ASSERT_TRUE(m.wait_for_text(prompt, kLong)) << m.out() << m.err();
  ASSERT_TRUE(echo_goes_off(m)) << "the terminal still echoes while the password is read";
  m.write_input(std::string(kPassword) + "\n");

  ASSERT_TRUE(m.wait_for_text("Wallet: e2e  |  address: " + wallet.address, kLong)) << m.out() << m.err();
  ASSERT_TRUE(shows(m, on_terminal(announce(node.http_url())), kLong)) << m.out();
  const std::string out = m.out();
  EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password was echoed: " << out;
  // Only the line break written after the read lies between prompt and wallet line.
  const size_t after_prompt = out.find(prompt) + prompt.size();
  EXPECT_EQ(out.substr(after_prompt, out.find("Wallet: ") - after_prompt), "\r\n");
  // While mining the terminal is read key by key, without echo; a stop
  // gives the terminal back as it was.
  termios t{};
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return tcgetattr(m.pty_fd(), &t) == 0 && (t.c_lflag & ECHO) == 0; },
                         10s))
      << "keys are read raw while mining";
  const int terminal = dup(m.pty_fd());  // outlives the child's end
  kill(m.pid(), SIGTERM);
  EXPECT_EQ(m.wait_exit(10s), 128 + SIGTERM);
  ASSERT_EQ(tcgetattr(terminal, &t), 0);
  close(terminal);
  EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo is restored";
  EXPECT_NE(t.c_lflag & ICANON, 0u) << "line input is restored";
}

TEST_F(MiningEndToEnd, WrongPasswordAtThePromptEndsWithIncorrectPassword) {
  Child m([&] {
    Child::Options o = miner({closed_port_url()}, 1, /*password_in_env=*/false);
    o.terminal = Terminal::input_output;
    o.columns = 250;  // every message on one row, as the test reads it
    return o;
  }());
  ASSERT_TRUE(m.wait_for_text("Password for wallet 'e2e': ", kLong)) << m.out() << m.err();
  ASSERT_TRUE(echo_goes_off(m));
  m.write_input("guess\n");
  EXPECT_EQ(m.wait_exit(kLong), 1);
  EXPECT_EQ(without_stamps(m.err()), "Incorrect password.\n");
  EXPECT_EQ(m.out().find("Password for wallet"), m.out().rfind("Password for wallet")) << "asked only once";
  EXPECT_EQ(m.out().find("guess"), std::string::npos);
}

}  // namespace

namespace {

// The run's summary numbers: hashes and accepted shares.
struct Summary {
  unsigned long long hashes = 0, accepted = 0;
};
bool read_summary(const std::string& out, Summary& s) {
  const size_t at = out.rfind("stopped by ");
  if (at == std::string::npos) return false;
  const std::string tail = out.substr(at);
  const size_t shares = tail.find("shares: ");
  return std::sscanf(tail.c_str(), "stopped by %*s after %*[^:]: %llu hashes", &s.hashes) == 1 &&
         shares != std::string::npos && std::sscanf(tail.c_str() + shares, "shares: %llu accepted", &s.accepted) == 1;
}

// A node that holds each answer for 4 s costs the hashing nothing: the
// workers hash on while the shares wait for their answers.
TEST_F(MiningEndToEnd, HashingGoesOnWhileASubmissionWaits) {
  TestNode node({"--http-port", "0", "--target", "2^250", "--submit-delay-ms", "4000"});
  Child m(miner({node.http_url()}, 2));
  ASSERT_TRUE(m.wait_for_text("\r  ", kLong)) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for_text("  hashing: ", kLong)) << m.out();  // the ROM is built
  // One hash in 64 is a share: a worker that waited on its first share would
  // hash a few dozen times in each 4 s.
  std::this_thread::sleep_for(5s);
  kill(m.pid(), SIGINT);
  ASSERT_EQ(m.wait_exit(20s), 128 + SIGINT) << m.out() << m.err();
  Summary s;
  ASSERT_TRUE(read_summary(m.out(), s)) << m.out();
  EXPECT_LE(s.accepted, 3u) << "the node answered at most one share every 4 s";
  EXPECT_GT(s.hashes, 1000u) << "hashes while the shares waited: " << m.out();
}

// Work whose strings are megabytes long is shared by the workers, not copied
// into each: eight threads on two 4 MB strings stay well inside 300 MiB.
TEST_F(MiningEndToEnd, LongWorkStringsAreNotCopiedPerThread) {
  if (sanitized_build()) GTEST_SKIP() << "a sanitizer's own memory would be measured";
  TestNode node({"--http-port", "0", "--target", "2^250", "--field-bytes", "4000000"});
  Child m(miner({node.http_url()}, 8));
  ASSERT_TRUE(m.wait_for_text("  hashing: ", kLong)) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return node.stats().at("valid").get<int>() >= 8; }, kLong))
      << "every thread hashes the long work: " << m.out();
  const long peak_kib = status_kib("VmHWM", m.pid());
  ASSERT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 300L * 1024) << "peak resident memory in KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  kill(m.pid(), SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

// Without the memory for its ROM a worker cannot mine: the miner says why,
// prints its summary and ends with status 1 instead of aborting.
TEST_F(MiningEndToEnd, AWorkerWithoutMemoryStopsTheMinerWithTheCause) {
  if (sanitized_build()) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  TestNode node({"--http-port", "0"});
  Child::Options o = through_shell(miner({node.http_url()}, 2), "ulimit -v 100000");
  Child m(o);
  ASSERT_EQ(m.wait_exit(kLong), 1) << m.out() << m.err();
  const std::string out = m.out();
  EXPECT_NE(out.find("stopped: worker thread "), std::string::npos) << out;
  EXPECT_NE(out.find(" ran out of memory (a ROM needs 32 MiB"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped by a failure after "), std::string::npos) << out;
  EXPECT_NE(out.find("shares: 0 accepted"), std::string::npos) << out;
  EXPECT_EQ(m.err().find("terminate called"), std::string::npos) << m.err();
}

}  // namespace

namespace {

// Standard output and error closed at start are opened on the null device
// before anything else takes their descriptors: no console line can reach a
// node's socket that would otherwise have become descriptor 1.
TEST_F(MiningEndToEnd, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  TestNode node({"--http-port", "0"});
  Child::Options o = through_shell(miner({node.http_url()}, 1), "exec 1>&- 2>&-");
  Child m(o);
  // Nothing can be read from the miner (its output ends at once): wait for
  // the node to hand out work.
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (node.stats().at("work_served").get<int>() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(node.stats().at("work_served").get<int>(), 1) << "the miner asked for work";
  for (const char* fd : {"1", "2"}) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(m.pid()) + "/fd/" + fd;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << link;
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  kill(m.pid(), SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

}  // namespace
