// The real velquor-miner on a pseudo-terminal of a given width, and in log
// mode through pipes: rows within the width while mining and after a resize,
// the keys after a job-control stop, the run's average without its pauses,
// and the log's stamps and journal priorities. Against the real
// velquor-testnode.
#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;

const char kPassword[] = "terminal pass 3";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

// The rows the terminal shows, as the program wrote them: split at every
// carriage return and line feed, each without its escape sequences, with its
// width in columns (UTF-8 characters).
struct Row {
  std::string text;
  size_t columns;
};
std::vector<Row> rows_of(const std::string& out) {
  std::vector<Row> rows;
  Row row{"", 0};
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\r' || c == '\n') {
      if (!row.text.empty()) rows.push_back(row);
      row = Row{"", 0};
      continue;
    }
    if (c == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
      continue;
    }
    row.text += c;
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++row.columns;
  }
  if (!row.text.empty()) rows.push_back(row);
  return rows;
}

// Every row of out[from..] within `width` - 1 columns: a row that reaches the
// last column makes a terminal wrap, and each rewrite of a wrapped live line
// leaves a fragment behind.
void expect_rows_within(const std::string& out, size_t from, size_t width) {
  for (const Row& row : rows_of(out.substr(from))) {
    EXPECT_LT(row.columns, width) << "at " << width << " columns: '" << row.text << "'";
  }
}

size_t count_live_lines(const std::string& out, size_t from) {
  size_t n = 0;
  for (size_t p = out.find(kLiveLineEnd, from); p != std::string::npos; p = out.find(kLiveLineEnd, p + 1)) ++n;
  return n;
}

class Terminal80 : public testing::Test {
 protected:
  void SetUp() override { wallet = create_wallet(dir.path(), "term", kPassword); }

  Child::Options miner(const std::vector<std::string>& more) const {
    Child::Options o;
    o.argv = {VELQUOR_MINER_EXE, "--wallet", "term", "--wallet-dir", dir.path(), "--wallet-password-env",
              "VELQUOR_TERM_PASSWORD"};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env_set["VELQUOR_TERM_PASSWORD"] = kPassword;
    o.env_unset = {"COLUMNS", "JOURNAL_STREAM"};
    return o;
  }

  // Waits until `n` more live lines were drawn after out[from].
  static bool wait_live_lines(Child& m, size_t from, size_t n) {
    return m.wait_for([&](const std::string& out) { return count_live_lines(out, from) >= n; }, kLong);
  }

  TempDir dir;
  Wallet wallet;
};

// At 80 columns and at 40, while shares are found and after the window is
// resized from one to the other: no row reaches the last column, and every
// drawing of the live line clears the rest of its row.
TEST_F(Terminal80, NoRowIsWiderThanTheTerminalWhileMiningAndAfterAResize) {
  TestNode node({"--http-port", "0", "--target", "2^240"});
  for (const unsigned short first : {80, 40}) {
    const unsigned short second = first == 80 ? 40 : 80;
    SCOPED_TRACE("from " + std::to_string(first) + " to " + std::to_string(second) + " columns");
    Child::Options o = miner({"--nodes", node.http_url(), "--threads", "2"});
    o.terminal = Terminal::input_output;
    o.columns = first;
    Child m(o);
    ASSERT_TRUE(m.wait_for_text("  hashing: ", kLong)) << m.out() << m.err();
    // Shares found and accepted: their messages and counts are on screen too.
    ASSERT_TRUE(m.wait_for([&](const std::string&) { return node.stats().at("valid").get<int>() > 0; }, kLong))
        << m.out();
    ASSERT_TRUE(wait_live_lines(m, 0, 3)) << m.out();
    expect_rows_within(m.out(), 0, first);

    const size_t mark = m.out().size();
    m.resize(second);
    ASSERT_TRUE(wait_live_lines(m, mark, 3)) << m.out();
    expect_rows_within(m.out(), m.out().find(kLiveLineEnd, mark) + 1, second);

    // Each drawing of the live line ends by clearing the row.
    const std::vector<LiveLine> lines = live_lines(m.out());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(count_live_lines(m.out(), 0), count_of(m.out(), "\r  mining ") + count_of(m.out(), "\r  paused: "));
    m.send_signal(SIGTERM);
    EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
  }
}

// The keys are named once on screen; after a job-control stop (Ctrl-Z) the
// shell gives the terminal back in line mode, and after fg the keys work
// again without Enter.
TEST_F(Terminal80, KeysAreNamedAndWorkAgainAfterAStopAndContinue) {
  TestNode node({"--http-port", "0", "--target", "1"});
  Child::Options o = miner({"--nodes", node.http_url(), "--threads", "1"});
  o.terminal = Terminal::input_output;
  o.columns = 80;
  Child m(o);
  ASSERT_TRUE(m.wait_for_text("keys: h rates, s shares, p pause, r resume, Ctrl-C stop", kLong))
      << m.out() << m.err();
  termios t{};
  const auto line_mode = [&] { return tcgetattr(m.pty_fd(), &t) == 0 && (t.c_lflag & ICANON) != 0; };
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return !line_mode(); }, 10s));

  // What a shell does around Ctrl-Z and fg: the job stops, the shell puts the
  // terminal back in its own line mode, and continues the job.
  m.send_signal(SIGSTOP);
  ASSERT_EQ(tcgetattr(m.pty_fd(), &t), 0);
  t.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(m.pty_fd(), TCSANOW, &t), 0);
  m.send_signal(SIGCONT);
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return !line_mode(); }, 10s)) << "raw mode not restored";
  EXPECT_EQ(t.c_lflag & ECHO, 0u);

  m.write_input("h");  // no Enter
  ASSERT_TRUE(m.wait_for_text("  hash rate per thread over the last ", 20s)) << m.out();
  EXPECT_EQ(count_of(m.out(), "keys: h rates"), 1u) << "named once";
  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

// The run's average is the rate while the workers mined; the summary says how
// long they were paused.
TEST_F(Terminal80, TheSummarysAverageLeavesThePausedTimeOut) {
  TestNode node({"--http-port", "0", "--target", "1"});
  Child::Options o = miner({"--nodes", node.http_url(), "--threads", "1"});
  o.terminal = Terminal::input_output;
  o.columns = 200;
  Child m(o);
  ASSERT_TRUE(m.wait_for_text("keys: h rates", kLong)) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for([](const std::string& out) {
    for (const LiveLine& l : live_lines(out)) {
      if (l.attempts > 0) return true;
    }
    return false;
  }, kLong)) << m.out();
  m.write_input("p");
  ASSERT_TRUE(m.wait_for_text("  paused (key p) -- press r to resume", 20s)) << m.out();
  ASSERT_TRUE(m.wait_for_text("\r  paused: by the user | ", 20s)) << "the live line says why";
  std::this_thread::sleep_for(4s);
  m.write_input("r");
  ASSERT_TRUE(m.wait_for_text("  resumed (key r)", 20s)) << m.out();
  std::this_thread::sleep_for(1s);
  m.send_signal(SIGINT);
  ASSERT_EQ(m.wait_exit(20s), 128 + SIGINT) << m.out();

  const std::string out = without_stamps(m.out());
  const size_t at = out.find("  stopped by SIGINT after ");
  ASSERT_NE(at, std::string::npos) << out;
  double run = 0, paused = 0, average = 0;
  unsigned long long hashes = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "  stopped by SIGINT after %lf s: %llu hashes, average %lf H/s while "
                                           "mining (paused for %lf s)",
                        &run, &hashes, &average, &paused),
            4)
      << out.substr(at);
  EXPECT_GE(paused, 3.5);
  EXPECT_LT(paused, run);
  EXPECT_GT(hashes, 0u);
  // The hashes over the time mined, not over the whole run.
  EXPECT_NEAR(average, static_cast<double>(hashes) / (run - paused), 0.15 * average) << out.substr(at);
}

// Without a terminal: the warnings and the lack of work are stamped like the
// other lines of the log; under the journal no line has a stamp of its own and
// each carries its priority.
TEST_F(Terminal80, LogLinesAreStampedAndJournalLinesCarryTheirPriority) {
  const std::vector<std::string> args = {"--nodes", closed_port_url(), "--threads", "0", "--output", "log"};
  {
    Child m(miner(args));
    ASSERT_TRUE(m.wait_for([&](const std::string&) {
      return m.err().find("no work available on any node at startup.") != std::string::npos;
    }, kLong)) << m.out() << m.err();
    m.send_signal(SIGTERM);
    EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
    EXPECT_EQ(without_stamps(m.err()),
              "warning: --threads 0 starts no worker threads: nothing will be mined.\n"
              "no work available on any node at startup.\n");
    EXPECT_EQ(count_of(m.err(), "\n"), 2u);
    EXPECT_NE(m.err(), without_stamps(m.err())) << "stamped";
  }
  {
    // As systemd starts a service: both streams on one journal stream, which
    // JOURNAL_STREAM names by its device and inode.
    Child::Options o = miner(args);
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec 3>&1 && JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3) && exec 3>&- && "
                         "export JOURNAL_STREAM && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    o.argv = argv;
    o.env_unset = {"COLUMNS"};
    o.merge_output = true;
    Child m(o);
    ASSERT_TRUE(m.wait_for_text("<4>no work available on any node at startup.\n", kLong)) << m.out();
    m.send_signal(SIGTERM);
    EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
    const std::string out = m.out();
    EXPECT_NE(out.find("<4>warning: --threads 0 starts no worker threads"), std::string::npos) << out;
    EXPECT_NE(out.find("<6>Wallet: term  |  address: " + wallet.address + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<6>  stopped by SIGTERM after "), std::string::npos) << out;
    EXPECT_EQ(out, without_stamps(out)) << "no stamp of its own";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line == "Velquor Miner Version 1.0") continue;  // written before the journal is known
      EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    }
  }
}

// A password source that cannot be used is a setting to mend, like a token
// file: status 2, before the wallet is opened.
TEST_F(Terminal80, AnUnusablePasswordFileIsAConfigurationError) {
  Child::Options o = miner({"--wallet-password-file", dir.path() + "/missing", "--nodes", ",", "--output", "log"});
  o.env_set.erase("VELQUOR_TERM_PASSWORD");
  Child m(o);
  const std::optional<int> status = m.wait_exit(kLong);
  if (!status) m.terminate();
  EXPECT_EQ(status, 2) << m.out();
  EXPECT_NE(m.err().find("cannot use the password file " + dir.path() + "/missing: "), std::string::npos) << m.err();
}

}  // namespace
