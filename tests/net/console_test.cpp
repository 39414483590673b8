// The console's three forms: the same messages written plainly, under a live
// line on a terminal, and as a log.
#include "miner/console.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// True when text[at..] starts with "2026-12-20 14:03:52".
bool stamp_at(const std::string& text, size_t at) {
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
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  std::string shown;
  for (size_t i = 0; i < out.size(); ++i) {
    if (stamp_at(out, i)) {
      shown += 'T';
      i += 18;
    } else {
      shown += out[i];
    }
  }
  return shown;
}

TEST(Console, PlainWritesExactlyWhatItIsGiven) {
  EXPECT_EQ(run_in(ConsoleMode::Plain),
            "Wallet: w  |  address: VEL1\nCandidate nodes: a  |  threads: 1\n\n[a] hit=x\n\r  mining... 1 H/s   "
            "\r  mining... 2 H/s   \n  rejected: stale work\n\n  two\n  lines\n\r  mining... 3 H/s   ");
}

TEST(Console, TerminalStampsMessagesBelowTheLiveLine) {
  EXPECT_EQ(run_in(ConsoleMode::Terminal),
            "Wallet: w  |  address: VEL1\nCandidate nodes: a  |  threads: 1\n\nT [a] hit=x\n\r  mining... 1 H/s   "
            "\r  mining... 2 H/s   \nT   rejected: stale work\nT   two\nT   lines\n\r  mining... 3 H/s   \n");
}

TEST(Console, LogStampsEveryLineAndHasNoLiveLineOrBlankLines) {
  EXPECT_EQ(run_in(ConsoleMode::Log),
            "T Wallet: w  |  address: VEL1\nT Candidate nodes: a  |  threads: 1\nT [a] hit=x\nT   rejected: stale "
            "work\nT   two\nT   lines\n");
}

TEST(Console, LongMessagesAreCutAtACharacterBoundary) {
  set_console_mode(ConsoleMode::Log);
  testing::internal::CaptureStdout();
  console_printf("\n  rejected: %s\n", (std::string(CONSOLE_MAX_MESSAGE_BYTES - 16, 'x') + "\xc3\xa9\xc3\xa9").c_str());
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  set_console_mode(ConsoleMode::Plain);
  EXPECT_LT(out.size(), CONSOLE_MAX_MESSAGE_BYTES + 30);
  EXPECT_EQ(out.substr(out.size() - 6), "\xc3\xa9...\n") << "the cut keeps whole characters";
}

}  // namespace
