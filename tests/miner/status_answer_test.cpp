// The "/status" answer: the tip comparison with the work being mined and the
// peers learned from it. The node client prints nothing: the peers it learned
// come back in the report, in order, and the miner's console line shows each
// one through console_text.
#include "miner/console_text.h"
#include "net/node_client.h"
#include "net/tunables.h"

#include "miner/node_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

class StatusAnswerTest : public testing::Test {
 protected:
  StatusAnswerTest() {
    work.index = 100;
    work.previous_hash = "00ABcd";
  }

  // Reads the answer against the work; returns the peers learned, in order.
  // The client itself writes nothing on the console.
  std::vector<std::string> apply(const json& answer, bool* moved = nullptr) {
    testing::internal::CaptureStdout();
    StatusReport report;
    try {
      report = client.read_status(answer, work.previous_hash, work.has_pool_miner_address);
    } catch (...) {
      std::fflush(stdout);
      testing::internal::GetCapturedStdout();
      throw;
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(report.discovery_failure, "");
    if (moved) *moved = report.tip_moved;
    return report.new_peers;
  }
  const std::vector<std::string>& candidates() const { return client.candidate_nodes(); }

  Work work;
  NodeClient client{{"https://a.example", "https://b.example"}, "", nullptr};
};

using Peers = std::vector<std::string>;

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
    const StatusReport report = client.read_status(json{{"tip_hash", c.tip}}, work.previous_hash, false);
    EXPECT_EQ(report.tip_moved, c.moved);
    EXPECT_TRUE(report.new_peers.empty());
    EXPECT_EQ(report.discovery_failure, "");
  }
}

TEST_F(StatusAnswerTest, MalformedTipIsAFailure) {
  EXPECT_THROW(client.read_status(json::object(), work.previous_hash, false), json::out_of_range);
  EXPECT_THROW(client.read_status(json::array({"00ABcd"}), work.previous_hash, false), json::type_error);
  try {
    client.read_status(json{{"tip_hash", 12}}, work.previous_hash, false);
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
  const Peers learned = apply(json{{"tip_hash", "00ABcd"}, {"peers", peers}, {"height", 7}});
  EXPECT_EQ(candidates(), (Peers{"https://a.example", "https://b.example", "https://new.example",
                                 "https://a.example/", "https://A.example"}));
  EXPECT_EQ(learned, (Peers{"https://new.example", "https://a.example/", "https://A.example"}));
  EXPECT_TRUE(client.is_discovered("https://new.example"));
  EXPECT_FALSE(client.is_discovered("https://a.example")) << "a given node is never a discovered one";
}

TEST_F(StatusAnswerTest, PeersAsSingleValueObjectOrNull) {
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", "https://single.example"}}), (Peers{"https://single.example"}));
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", "http://single.example"}}), Peers{});
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", nullptr}}), Peers{});
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", 5}}), Peers{});
  // An object's values in ascending key order.
  EXPECT_EQ(apply(json{{"tip_hash", "x"}, {"peers", {{"z", "https://z.example"}, {"m", "https://m.example"}}}}),
            (Peers{"https://m.example", "https://z.example"}));
  EXPECT_EQ(candidates().back(), "https://z.example");
  EXPECT_EQ(candidates().size(), 5u);
}

TEST_F(StatusAnswerTest, NoDiscoveryWhileThePoolAddressIsPinned) {
  work.has_pool_miner_address = true;
  work.pool_miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  bool moved = false;
  const Peers learned = apply(json{{"tip_hash", "00abcd"}, {"peers", json::array({"https://new.example"})}}, &moved);
  EXPECT_TRUE(moved) << "the tip is still compared";
  EXPECT_EQ(learned, Peers{});
  EXPECT_EQ(candidates().size(), 2u);
}

TEST_F(StatusAnswerTest, DiscoveryStopsAtTheCandidateLimit) {
  // A flood of fresh peers, each answer larger than the limit: the list fills
  // up to the limit once and then stays as it is.
  for (int round = 0; round < 2; ++round) {
    json peers = json::array();
    for (size_t i = 0; i < 2 * MAX_CANDIDATE_NODES; ++i)
      peers.push_back("https://peer-" + std::to_string(round) + "-" + std::to_string(i) + ".example");
    const Peers learned = apply(json{{"tip_hash", "00ABcd"}, {"peers", peers}});
    if (round == 0) {
      ASSERT_FALSE(learned.empty());
      EXPECT_EQ(learned.front(), "https://peer-0-0.example");
      EXPECT_EQ(learned.size(), MAX_CANDIDATE_NODES - 2) << "as many as the list had room for";
    } else {
      EXPECT_EQ(learned, Peers{});
    }
    ASSERT_EQ(candidates().size(), MAX_CANDIDATE_NODES);
  }
  EXPECT_EQ(candidates()[2], "https://peer-0-0.example") << "earlier candidates keep their places";
  EXPECT_EQ(candidates().back(), "https://peer-0-" + std::to_string(MAX_CANDIDATE_NODES - 3) + ".example");
}

TEST_F(StatusAnswerTest, PeerWithControlCharactersIsShownEscaped) {
  const Peers learned = apply(json{{"tip_hash", "x"}, {"peers", json::array({"https://evil.example/\x1b[2J\rfake"})}});
  ASSERT_EQ(learned, (Peers{"https://evil.example/\x1b[2J\rfake"})) << "the peer comes back as given";
  EXPECT_EQ(candidates().back(), "https://evil.example/\x1b[2J\rfake") << "the candidate itself is kept as given";
  // The console line about it.
  EXPECT_EQ(discovered_peer_line(learned.front()), "\n  discovered new peer: https://evil.example/\\x1b[2J\\x0dfake\n");
}

}  // namespace
