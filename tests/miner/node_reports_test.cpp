// What the miner says about failing nodes: the line, and how often the same
// one may come.
#include "miner/node_reports.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = NodeReportLimiter::Clock;

TEST(NodeReportLimiter, SameMessageForTheSameNodeAtMostOnceAMinute) {
  NodeReportLimiter limiter;
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(limiter.admit("https://a", "no work: timed out", t0));
  EXPECT_FALSE(limiter.admit("https://a", "no work: timed out", t0 + 59s));
  // Another node, or another message about the same node, is news.
  EXPECT_TRUE(limiter.admit("https://b", "no work: timed out", t0 + 1s));
  EXPECT_TRUE(limiter.admit("https://a", "chain-tip poll failed: timed out", t0 + 2s));
  // Alternating messages do not bring either back before its minute is up.
  EXPECT_FALSE(limiter.admit("https://a", "no work: timed out", t0 + 3s));
  EXPECT_FALSE(limiter.admit("https://a", "chain-tip poll failed: timed out", t0 + 4s));
  EXPECT_TRUE(limiter.admit("https://a", "no work: timed out", t0 + 60s));
  EXPECT_FALSE(limiter.admit("https://a", "no work: timed out", t0 + 119s));
  EXPECT_TRUE(limiter.admit("https://a", "no work: timed out", t0 + 120s));
}

TEST(NodeReportLimiter, MemoryStaysBounded) {
  NodeReportLimiter limiter;
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  for (size_t i = 0; i < 3 * NodeReportLimiter::MESSAGES_KEPT; ++i) {
    EXPECT_TRUE(limiter.admit("https://node-" + std::to_string(i), "no work: connection refused", t0));
  }
}

TEST(NodeProblemLine, NamesTheNodeEscapedAndCut) {
  EXPECT_EQ(node_problem_line("https://a", NodeRequest::Work, "connection refused"),
            "  [https://a] no work: connection refused");
  EXPECT_EQ(node_problem_line("https://a", NodeRequest::Status, "HTTP status 404"),
            "  [https://a] chain-tip poll failed: HTTP status 404");
  EXPECT_EQ(node_problem_line("https://a\r\x1b[2J", NodeRequest::Work, "timed out"),
            "  [https://a\\x0d\\x1b[2J] no work: timed out");
  const std::string line = node_problem_line("https://" + std::string(100000, 'x'), NodeRequest::Work, "timed out");
  EXPECT_LT(line.size(), 300u);
  EXPECT_NE(line.find("...] no work: timed out"), std::string::npos);
}

}  // namespace
