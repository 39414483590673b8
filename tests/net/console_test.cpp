// The console's three forms: the same messages written plainly, under a live
// line on a terminal, and as a log.
#include "miner/console.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// True when text[at..] starts with "2026-12-20 14:03:52".
bool stamp_at(const std::string& text, size_t at) {
  // A 'd' stands for any digit and other characters for themselves. sizeof counts the closing NUL,
  // so the shape is 19 characters long.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (at + sizeof kShape - 1 > text.size()) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = text[at + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}

// Writes what a short run writes and returns standard output, with every
// time stamp replaced by "T".
std::string run_in(ConsoleMode mode) {
  set_console_mode(mode);
  testing::internal::CaptureStdout();
  console_startup_printf("Wallet: w  |  address: VEL1\n");
  console_startup_printf("Candidate nodes: a  |  threads: 1\n\n");
  console_printf("[a] hit=x\n");
  console_live_printf("\r  mining... 1 H/s   ");
  console_live_printf("\r  mining... 2 H/s   ");
  console_printf("\n  rejected: stale work\n");
  console_printf("\n  two\n  lines\n");
  console_live_printf("\r  mining... 3 H/s   ");
  console_leave_live_line();
  // Text still in the stdio buffer has to reach the capture before it is read.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  std::string shown;
  for (size_t i = 0; i < out.size(); ++i) {
    if (stamp_at(out, i)) {
      shown += 'T';
      // Together with the loop's own ++i this skips the 19 characters of the stamp.
      i += 18;
    } else {
      shown += out[i];
    }
  }
  return shown;
}

TEST(Console, PlainWritesExactlyWhatItIsGiven) {
  // Leading newlines stay, and console_leave_live_line adds nothing in this form.
  EXPECT_EQ(run_in(ConsoleMode::Plain),
            "Wallet: w  |  address: VEL1\nCandidate nodes: a  |  threads: 1\n\n[a] hit=x\n\r  mining... 1 H/s   "
            "\r  mining... 2 H/s   \n  rejected: stale work\n\n  two\n  lines\n\r  mining... 3 H/s   ");
}

TEST(Console, TerminalStampsMessagesBelowTheLiveLine) {
  EXPECT_EQ(run_in(ConsoleMode::Terminal),
            "Wallet: w  |  address: VEL1\nCandidate nodes: a  |  threads: 1\n\nT [a] hit=x\n\r  mining... 1 H/s   \x1b[K"
            "\r  mining... 2 H/s   \x1b[K\nT   rejected: stale work\nT   two\nT   lines\n\r  mining... 3 H/s   \x1b[K\n");
}

TEST(Console, LogStampsEveryLineAndHasNoLiveLineOrBlankLines) {
  EXPECT_EQ(run_in(ConsoleMode::Log),
            "T Wallet: w  |  address: VEL1\nT Candidate nodes: a  |  threads: 1\nT [a] hit=x\nT   rejected: stale "
            "work\nT   two\nT   lines\n");
}

TEST(Console, LongMessagesAreCutAtACharacterBoundary) {
  set_console_mode(ConsoleMode::Log);
  testing::internal::CaptureStdout();
  // The text before %s takes 13 bytes and the x's bring it to the maximum less 3. The first
  // two-byte character ends one byte short of the maximum, so the second would straddle it and
  // must go entirely.
  console_printf("\n  rejected: %s\n", (std::string(CONSOLE_MAX_MESSAGE_BYTES - 16, 'x') + "\xc3\xa9\xc3\xa9").c_str());
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  // The 30 spare bytes cover the stamp with its space (20), the three dots and the newline.
  EXPECT_LT(out.size(), CONSOLE_MAX_MESSAGE_BYTES + 30);
  EXPECT_EQ(out.substr(out.size() - 6), "\xc3\xa9...\n") << "the cut keeps whole characters";
}

}  // namespace

// On a terminal no row reaches the last column: a long message is folded at
// its blanks, under its text; a log keeps it on one line.
TEST(Console, TerminalFoldsLongLinesToTheWidthALogDoesNot) {
  const std::string message = "\n  [https://node.example] no work: the node answered with something long enough\n";
  set_console_width(50);
  set_console_mode(ConsoleMode::Terminal);
  testing::internal::CaptureStdout();
  console_printf("%s", message.c_str());
  std::fflush(stdout);
  const std::string terminal = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Log);
  testing::internal::CaptureStdout();
  console_printf("%s", message.c_str());
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  set_console_width(0);
  EXPECT_EQ(terminal.substr(19),
            "   [https://node.example] no\n"
            "                        work: the node answered\n"
            "                        with something long\n"
            "                        enough\n");
  for (size_t start = 0, end; (end = terminal.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 49u) << terminal;
  }
  EXPECT_EQ(log.substr(19), " " + message.substr(1));
}

// Warnings and errors go to standard error, below the live line, stamped as
// every line is in a log; under the journal with its priority and no stamp.
TEST(Console, ProblemsGoToStandardErrorStampedOrWithTheirJournalPriority) {
  struct Case {
    ConsoleMode mode;
    bool journal;
    ConsoleLevel level;
    std::string out, err;  // the stamp, if any, shown as "T "
  } cases[] = {
      {ConsoleMode::Plain, false, ConsoleLevel::Warning, "", "warning: w\n"},
      {ConsoleMode::Log, false, ConsoleLevel::Warning, "", "T warning: w\n"},
      {ConsoleMode::Log, true, ConsoleLevel::Warning, "", "<4>warning: w\n"},
      {ConsoleMode::Log, true, ConsoleLevel::Error, "", "<3>warning: w\n"},
      {ConsoleMode::Terminal, false, ConsoleLevel::Warning, "\r  live\x1b[K\n", "T warning: w\n"},
  };
  for (const Case& c : cases) {
    set_console_mode(c.mode);
    set_console_journal(c.journal, c.journal);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (c.mode == ConsoleMode::Terminal) console_live_printf("\r  live");
    console_problem_printf(c.level, "warning: %s\n", "w");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    set_console_mode(ConsoleMode::Plain);
    set_console_journal(false, false);
    if (stamp_at(err, 0)) err = "T" + err.substr(19);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  // A problem of start-up is stamped like the start-up lines: in a log only.
  for (const ConsoleMode mode : {ConsoleMode::Terminal, ConsoleMode::Log}) {
    set_console_mode(mode);
    testing::internal::CaptureStderr();
    console_startup_problem_printf(ConsoleLevel::Error, "Incorrect password.\n");
    const std::string err = testing::internal::GetCapturedStderr();
    set_console_mode(ConsoleMode::Plain);
    EXPECT_EQ(stamp_at(err, 0), mode == ConsoleMode::Log) << err;
    EXPECT_EQ(err.substr(err.size() - 20), "Incorrect password.\n");
  }
  // Information under the journal: priority 6, no stamp.
  set_console_mode(ConsoleMode::Log);
  set_console_journal(true, true);
  testing::internal::CaptureStdout();
  console_printf("\n  one\n  two\n");
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  set_console_journal(false, false);
  EXPECT_EQ(out, "<6>  one\n<6>  two\n");
}
