// The "/status" answer: the tip comparison with the current work and the
// peers learned from it.
#include "miner/shared_state.h"
#include "tests/miner/shared_state_reset.h"
#include "net/selection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Starts each test from the same state: current work with previous hash "00ABcd" and two
// candidates. GoogleTest makes a new fixture object for each test, so candidates renews itself,
// but the globals outlive it and are reset both before and after.
class StatusAnswerTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_shared_state_for_tests();
    Work work;
    work.index = 100;
    work.previous_hash = "00ABcd";
    // The lock is taken only after the reset, because reset_shared_state_for_tests() locks
    // g_work_mu itself and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(g_work_mu);
    g_work = work;
  }
  void TearDown() override { reset_shared_state_for_tests(); }

  // Applies the answer; returns the printed text.
  std::string apply(const json& answer, bool* moved = nullptr) {
    // The capture must end on every path. Without the handler below, an exception would leave
    // standard output captured, hiding later output and breaking the next capture.
    testing::internal::CaptureStdout();
    bool result = false;
    try {
      apply_status_answer(answer, candidates, result);
    } catch (...) {
      std::fflush(stdout);
      testing::internal::GetCapturedStdout();
      throw;
    }
    // Written only after a normal return; when the call throws, the caller's flag keeps its value.
    if (moved) *moved = result;
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<std::string> candidates{"https://a.example", "https://b.example"};
};

TEST_F(StatusAnswerTest, TipComparedByteForByteWithThePreviousHash) {
  struct Case {
    const char* tip;
    bool moved;
  } cases[] = {
      {"00ABcd", false},   // unchanged
      {"00abcd", true},    // letter case differs
      {"00ABcd0", true},   // longer
      {"00ABc", true},     // shorter
      {"", true},
      {"ffffff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tip);
    // Starts as the opposite of the expected result, so a call that never sets the flag fails the
    // case.
    bool seen = !c.moved;
    apply_status_answer(json{{"tip_hash", c.tip}}, candidates, seen);
    EXPECT_EQ(seen, c.moved);
  }
}

TEST_F(StatusAnswerTest, MalformedTipIsAFailure) {
  bool moved = false;
  // The three malformed answers fail in different ways: a missing key is out_of_range, while a
  // string key used on an array and a number read as a string are type_error.
  EXPECT_THROW(apply_status_answer(json::object(), candidates, moved), json::out_of_range);
  EXPECT_THROW(apply_status_answer(json::array({"00ABcd"}), candidates, moved), json::type_error);
  try {
    apply_status_answer(json{{"tip_hash", 12}}, candidates, moved);
    // Reached only if nothing was thrown; without it a numeric tip that was accepted would pass
    // unnoticed.
    FAIL() << "a numeric tip must fail";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
  }
}

TEST_F(StatusAnswerTest, PeersLearnedOnlyAsNewExactHttpsStrings) {
  const json peers = json::array({
      "http://plain.example",            // plain HTTP
      "HTTPS://upper.example",           // scheme in upper case
      42, 3.5, true, nullptr,            // not strings
      json::array({"https://nested.example"}),  // nested arrays are not descended
      json{{"url", "https://in-object.example"}},
      "https://a.example",               // already a candidate
      "https://new.example",
      "https://new.example",             // twice in one answer
      "https://a.example/",              // trailing slash: a different entry
      "https://A.example",               // letter case: a different entry
      " https://blank.example",          // leading blank: no prefix
  });
  const std::string out = apply(json{{"tip_hash", "00ABcd"}, {"peers", peers}, {"height", 7}});
  EXPECT_EQ(candidates, (std::vector<std::string>{"https://a.example", "https://b.example", "https://new.example",
                                                  "https://a.example/", "https://A.example"}));
  EXPECT_EQ(out,
            "\n  discovered new peer: https://new.example\n"
            "\n  discovered new peer: https://a.example/\n"
            "\n  discovered new peer: https://A.example\n");
}

TEST_F(StatusAnswerTest, PeersAsSingleValueObjectOrNull) {
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", "https://single.example"}}),
            "\n  discovered new peer: https://single.example\n");
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", "http://single.example"}}), "");
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", nullptr}}), "");
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", 5}}), "");
  // An object's values in ascending key order.
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", {{"z", "https://z.example"}, {"m", "https://m.example"}}}}),
            "\n  discovered new peer: https://m.example\n\n  discovered new peer: https://z.example\n");
  // Candidates pile up over the calls in this test: two from the fixture, one single string and
  // two object values make 5. "z" is last because nlohmann::json keeps object keys sorted,
  // whatever order they were written in.
  EXPECT_EQ(candidates.back(), "https://z.example");
  EXPECT_EQ(candidates.size(), 5u);
}

TEST_F(StatusAnswerTest, NoDiscoveryWhileThePoolAddressIsPinned) {
  {
    // The inner scope releases the mutex before apply() runs, so the code under test can take it.
    std::lock_guard<std::mutex> lock(g_work_mu);
    g_work.has_pool_miner_address = true;
    g_work.pool_miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  }
  bool moved = false;
  const std::string out =
      apply(json{{"tip_hash", "00abcd"}, {"peers", json::array({"https://new.example"})}}, &moved);
  EXPECT_TRUE(moved) << "the tip is still compared";
  EXPECT_EQ(out, "");
  EXPECT_EQ(candidates.size(), 2u);
}

TEST_F(StatusAnswerTest, DiscoveryStopsAtTheCandidateLimit) {
  // A flood of fresh peers, each answer larger than the limit: the list fills
  // up to the limit once and then stays as it is.
  for (int round = 0; round < 2; ++round) {
    // The round is part of each name, so the second flood repeats no peer from the first. Its
    // empty output therefore shows the limit at work and not the check for duplicates.
    json peers = json::array();
    for (size_t i = 0; i < 2 * MAX_CANDIDATE_NODES; ++i)
      peers.push_back("https://peer-" + std::to_string(round) + "-" + std::to_string(i) + ".example");
    const std::string out = apply(json{{"tip_hash", "00ABcd"}, {"peers", peers}});
    if (round == 0) {
      EXPECT_NE(out.find("https://peer-0-0.example"), std::string::npos);
    } else {
      EXPECT_EQ(out, "");
    }
    // An ASSERT, since the lines after the loop index into the list and rely on its size.
    ASSERT_EQ(candidates.size(), MAX_CANDIDATE_NODES);
  }
  EXPECT_EQ(candidates[2], "https://peer-0-0.example") << "earlier candidates keep their places";
  // The fixture's two candidates hold places 0 and 1, so place n holds peer n - 2 and the last
  // place, MAX_CANDIDATE_NODES - 1, holds peer MAX_CANDIDATE_NODES - 3. With a limit of 10 that
  // would be peer 7.
  EXPECT_EQ(candidates.back(), "https://peer-0-" + std::to_string(MAX_CANDIDATE_NODES - 3) + ".example");
}

TEST_F(StatusAnswerTest, PeerWithControlCharactersIsPrintedEscaped) {
  // The address carries an escape byte and a carriage return, which could clear the screen or
  // overwrite a line if a terminal received them raw.
  const std::string out = apply(json{{"tip_hash", "x"}, {"peers", json::array({"https://evil.example/\x1b[2J\rfake"})}});
  // Each control byte is printed as four visible characters, a backslash, an x and two hex digits,
  // so the carriage return shows as \x0d right before "fake".
  EXPECT_EQ(out, "\n  discovered new peer: https://evil.example/\\x1b[2J\\x0dfake\n");
  EXPECT_EQ(candidates.back(), "https://evil.example/\x1b[2J\rfake") << "the candidate itself is kept as given";
}

}  // namespace
