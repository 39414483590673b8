// Submission, node selection and chain-tip polling against the real test node
// over loopback HTTPS: the verdicts and the counters, the first node with work,
// publication and its announce line, tips and peers.
#include "miner/console_text.h"
#include "miner/mining_state.h"
#include "miner/node_link.h"
#include "miner/node_reports.h"
#include "miner/run_report.h"
#include "miner/submitter.h"
#include "miner/worker.h"
#include "net/node.h"
#include "net/node_client.h"
#include "tests/miner/node_world.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/address.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace test_support;

NodeWorld* const world = node_world();

// Captures what a call writes to standard output.
template <typename F>
std::string captured(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct Counters {
  uint64_t accepted, blocks;
  int32_t rejections;
  bool operator==(const Counters&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{accepted " << c.accepted << ", blocks " << c.blocks << ", rejections " << c.rejections << "}";
}

class NodeExchangeTest : public testing::Test {
 protected:
  const Wallet& identity() const { return world->wallet; }

  // A share found on `work` of `node`, sent and answered before this returns.
  void submit_share(uint64_t nonce, const unsigned char* hash, const Work& work, const std::string& node) {
    Share share;
    share.work = std::make_shared<const PublishedWork>(PublishedWork{work, node, 1});
    share.nonce = nonce;
    std::copy(hash, hash + 32, share.hash.begin());
    submitter.submit(std::move(share));
    submitter.drain();
  }

  // The walk over these candidates, publishing what it finds.
  bool refresh_work(const std::vector<std::string>& candidates, RefreshForm form) {
    client = std::make_unique<NodeClient>(candidates, identity().address, trust_anchors_source());
    link = std::make_unique<NodeLink>(state, *client, nodes_used);
    return link->refresh(form) == Supervisor::Refresh::Published;
  }

  Work current_work() const { return state.work.current()->work; }
  std::string current_node() const {
    const auto current = state.work.current();
    return current ? current->node : "";
  }
  Counters counters() const {
    return {state.shares.accepted.load(), state.shares.blocks.load(), state.shares.consecutive_rejections.load()};
  }

  MiningState state;
  Submitter submitter{state, world->wallet, trust_anchors_source()};
  NodesUsed nodes_used;
  std::unique_ptr<NodeClient> client;
  std::unique_ptr<NodeLink> link;
};

TEST_F(NodeExchangeTest, SubmissionVerdictsAndCounters) {
  TestNode node({"--http-port", "0", "--https-port", "0"}, world->cert);
  Work work;
  work.index = 4711;
  const unsigned char hash[32] = {0x12, 0x34};

  struct Case {
    const char* name;
    json fault;  // the node's answer to this submission
    std::string printed;
    Counters after;
    std::string result;  // the node's last result afterwards
  } cases[] = {
      {"block, with accepted false", {{"mode", "body"}, {"body", R"({"block_found":true,"accepted":false})"}},
       "\n  BLOCK CLOSED! (#4711)  blocks: 1  accepted shares: 1\n", {1, 1, 0}, "block found"},
      {"rejected without a reason", {{"mode", "body"}, {"body", "{}"}}, "\n  rejected: unknown\n", {1, 1, 1}, "rejected: unknown"},
      {"rejected with a reason", {{"mode", "body"}, {"body", R"({"accepted":false,"reason":"stale work"})"}},
       "\n  rejected: stale work\n", {1, 1, 2}, "rejected: stale work"},
      {"accepted, no block_found", {{"mode", "body"}, {"body", R"({"accepted":true})"}}, "", {2, 1, 0}, "accepted"},
      {"accepted as a string",
       {{"mode", "body"}, {"body", R"({"accepted":"true"})"}},
       "\n  submit failed: [NODE] answer not understood -- the share is lost\n", {2, 1, 0}, "answer not understood"},
      {"block_found as a number", {{"mode", "body"}, {"body", R"({"block_found":1,"accepted":true})"}},
       "\n  submit failed: [NODE] answer not understood -- the share is lost\n", {2, 1, 0}, "answer not understood"},
      {"reason not a string: counted, then failed",
       {{"mode", "body"}, {"body", R"({"accepted":false,"reason":7})"}},
       "\n  submit failed: [NODE] answer not understood -- the share is lost\n", {2, 1, 1}, "answer not understood"},
      {"an array", {{"mode", "body"}, {"body", "[true]"}},
       "\n  submit failed: [NODE] answer not understood -- the share is lost\n", {2, 1, 1}, "answer not understood"},
      {"HTTP error", {{"mode", "status"}, {"status", 500}, {"body", R"({"error":"broken"})"}},
       "\n  submit failed: [NODE] HTTP status 500 -- the share is lost\n", {2, 1, 1}, "HTTP status 500"},
      {"second block", {{"mode", "body"}, {"body", R"({"block_found":true})"}},
       "\n  BLOCK CLOSED! (#4711)  blocks: 2  accepted shares: 3\n", {3, 2, 0}, "block found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.control({{"faults", {{"/submit_work", c.fault}}}});
    const std::string out = captured([&] { submit_share(42, hash, work, node.https_url()); });
    std::string printed = c.printed;
    if (const size_t at = printed.find("[NODE]"); at != std::string::npos) {
      printed.replace(at, 6, "[" + node.https_url() + "]");
    }
    EXPECT_EQ(out, printed);
    EXPECT_EQ(counters(), c.after);
    // What the monitoring API shows as the node's last result.
    const std::vector<NodeResult> results = state.reports.results();
    const auto last = std::find_if(results.begin(), results.end(),
                                   [&](const NodeResult& r) { return r.node == node.https_url(); });
    ASSERT_NE(last, results.end());
    EXPECT_EQ(last->request, "submit");
    EXPECT_EQ(last->result, c.result);
  }
}

TEST_F(NodeExchangeTest, SubmittedBodyCarriesTheSignedHashHex) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--no-verify"}, world->cert);
  Work handed_out;
  ASSERT_TRUE(fetch_work(node.https_url(), handed_out, identity().address));
  unsigned char hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<unsigned char>(0xf0 + i);
  const uint64_t nonce = (uint64_t{1} << 63) + 5;
  EXPECT_EQ(captured([&] { submit_share(nonce, hash, Work{}, node.https_url()); }), "");
  EXPECT_EQ(state.shares.accepted.load(), 1u);

  const json body = node.stats().at("last_submit");
  ASSERT_TRUE(body.is_object()) << body;
  EXPECT_EQ(body.size(), 4u);
  EXPECT_TRUE(body.at("nonce").is_number_unsigned());
  EXPECT_EQ(body.at("nonce").get<uint64_t>(), nonce);
  EXPECT_EQ(body.at("miner_address"), identity().address);
  EXPECT_EQ(body.at("miner_pubkey"), identity().public_key_hex);
  EXPECT_EQ(body.at("signature"), sign_message_b64(identity().key.get(), to_hex(hash, 32)))
      << "the signature covers the 64-character hex text of the hash (Ed25519 is deterministic)";
}

TEST_F(NodeExchangeTest, FiveRejectionsInARowAndAnAcceptanceBetween) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--reject-all"}, world->cert);
  const unsigned char hash[32] = {};
  std::string out = captured([&] {
    for (int i = 0; i < 4; ++i) submit_share(i, hash, Work{}, node.https_url());
  });
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 4);
  node.control({{"faults", {{"/submit_work", {{"mode", "body"}, {"body", R"({"accepted":true})"}, {"times", 1}}}}}});
  out = captured([&] {
    for (int i = 0; i < 6; ++i) submit_share(i, hash, Work{}, node.https_url());
  });
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 5) << "the acceptance restarted the run";
  EXPECT_EQ(state.shares.accepted.load(), 1u);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "\n  rejected: node is rejecting every share\n";
  EXPECT_EQ(out, expected);
}

TEST_F(NodeExchangeTest, WorkerHitIsVerifiedAndAcceptedByTheNode) {
  // The whole road of a hit: real work, the ROM, the payload, the hash, the
  // signature, and the node's own check of all of it.
  TestNode node({"--http-port", "0", "--https-port", "0", "--target", "2^255", "--block-every", "2", "--index",
                 "90"},
                world->cert);
  captured([&] { ASSERT_TRUE(refresh_work({node.https_url()}, RefreshForm::Supervisor)); });

  // One lane, so that each pass hashes one nonce and the hits arrive one
  // pass at a time; the miner's own batches meet the node end to end.
  Worker worker(state, 0, 1, submitter.sink(), openssl_random, WorkerHooks{.lanes = 1});
  int hits = 0;
  std::string out = captured([&] {
    while (hits < 2) {
      ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
      submitter.drain();
      if (state.shares.accepted.load() + state.shares.consecutive_rejections.load() > static_cast<uint64_t>(hits)) {
        ++hits;
      }
      ASSERT_LT(state.total_attempts.load() + static_cast<uint64_t>(worker.pending_attempts()), 200u);
    }
  });
  const json stats = node.stats();
  EXPECT_EQ(stats.at("valid"), 2) << stats;
  EXPECT_EQ(stats.at("invalid"), 0) << stats;
  EXPECT_EQ(state.shares.accepted.load(), 2u);
  EXPECT_EQ(state.shares.blocks.load(), 1u);
  EXPECT_EQ(out, "\n  BLOCK CLOSED! (#90)  blocks: 1  accepted shares: 2\n");
  EXPECT_TRUE(state.new_work_wanted.load()) << "a closed block asks the supervisor for new work";

  // The node really checks: a signature over some other hash is refused.
  const unsigned char other[32] = {0x01};
  out = captured([&] { submit_share(worker.nonce(), other, worker.published()->work, node.https_url()); });
  EXPECT_EQ(out.rfind("\n  rejected: ", 0), 0u) << out;
  EXPECT_EQ(node.stats().at("invalid"), 1);
}

TEST_F(NodeExchangeTest, FirstCandidateWithWorkIsPublishedAndAnnounced) {
  TestNode no_work({"--http-port", "0", "--https-port", "0"}, world->cert);
  TestNode with_work({"--http-port", "0", "--https-port", "0", "--index", "1234", "--difficulty", "18",
                      "--verification-score", "0.875", "--source-name", "gw-3", "--freq-mhz", "1420.405751"},
                     world->cert);
  TestNode also_work({"--http-port", "0", "--https-port", "0"}, world->cert);
  no_work.control({{"faults", {{"/work", {{"mode", "no_work"}, {"times", 1}}}}}});

  // Only the second has work, and the one after it is not asked.
  std::vector<std::string> candidates = {no_work.https_url(), with_work.https_url(), also_work.https_url()};
  state.shares.consecutive_rejections = 3;
  const std::string out = captured([&] { EXPECT_TRUE(refresh_work(candidates, RefreshForm::Startup)); });
  // The node passed over says why, then the work line of the one chosen.
  EXPECT_EQ(out, "\n  [" + no_work.https_url() + "] no work: no work on offer\n[" + with_work.https_url() +
                     "] hit=gw-3  freq=1420.405751 MHz  score=0.8750  difficulty=18\n");
  EXPECT_EQ(no_work.control(json::object()).at("faults"), json::object()) << "the first node was asked";
  EXPECT_EQ(also_work.stats().at("work_served"), 0);
  EXPECT_EQ(current_node(), with_work.https_url());
  EXPECT_EQ(current_work().index, 1234);
  EXPECT_EQ(current_work().difficulty, 18);
  EXPECT_EQ(state.work.work_generation(), 1u);
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 0);

  // Three candidates of which only the third has work; the first fails at
  // the transport, the second answers with something that is not work.
  candidates = {closed_port_url(), no_work.https_url(), with_work.https_url()};
  no_work.control({{"faults", {{"/work", "array"}}}});
  const std::string again = captured([&] { EXPECT_TRUE(refresh_work(candidates, RefreshForm::Supervisor)); });
  EXPECT_NE(again.find("\n[" + with_work.https_url() + "] hit=gw-3  freq=1420.405751 MHz  score=0.8750  difficulty=18\n"),
            std::string::npos)
      << again;
  EXPECT_EQ(state.work.work_generation(), 2u);
}

TEST_F(NodeExchangeTest, NoWorkAnywherePublishesNothing) {
  TestNode node({"--http-port", "0", "--https-port", "0"}, world->cert);
  node.control({{"faults", {{"/work", "no_work"}}}});
  NodeClient nobody({}, identity().address, trust_anchors_source());
  const WorkSearch none = nobody.find_work();
  EXPECT_FALSE(none.offer.has_value());
  EXPECT_TRUE(none.problems.empty()) << "no candidate, no request";
  EXPECT_EQ(node.stats().at("work_served"), 0);

  std::vector<std::string> candidates = {closed_port_url(), node.https_url()};
  Work kept;
  kept.index = 5;
  state.work.publish("https://kept.example", kept);
  state.shares.consecutive_rejections = 2;
  const std::string walked = captured([&] { EXPECT_FALSE(refresh_work(candidates, RefreshForm::Supervisor)); });
  // Each node that had nothing says why (once a minute at most).
  EXPECT_NE(walked.find("] no work: connection refused"), std::string::npos) << walked;
  EXPECT_NE(walked.find("] no work: no work on offer"), std::string::npos) << walked;
  EXPECT_EQ(current_node(), "https://kept.example");
  EXPECT_EQ(state.work.work_generation(), 1u);
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 2);

  // Work for a malformed pool address is refused by the payee check.
  node.control({{"clear_faults", true}, {"pool_address", "VELnot-an-address"}});
  const std::string out = captured([&] {
    EXPECT_EQ(link->refresh(RefreshForm::Supervisor), Supervisor::Refresh::Refused);
  });
  EXPECT_NE(out.find("REFUSING work"), std::string::npos) << out;
  EXPECT_EQ(state.work.work_generation(), 1u);
}

TEST_F(NodeExchangeTest, ChainTipPollAndPeers) {
  TestNode node({"--http-port", "0", "--https-port", "0", "--peer", "https://peer-1.example", "--peer",
                 "http://plain.example"},
                world->cert);
  captured([&] { ASSERT_TRUE(refresh_work({node.https_url()}, RefreshForm::Startup)); });
  // The poll's one report: whether the tip moved.
  const auto tip_moved = [&] {
    const Work work = current_work();
    return client->poll_status(current_node(), work.previous_hash, work.has_pool_miner_address).tip_moved;
  };

  Supervisor::PollOutcome poll;
  std::string out = captured([&] { poll = link->poll(); });
  EXPECT_FALSE(poll.tip_moved);
  EXPECT_FALSE(poll.failed);
  EXPECT_EQ(out, "\n  discovered new peer: https://peer-1.example\n");
  EXPECT_EQ(client->candidate_nodes(), (std::vector<std::string>{node.https_url(), "https://peer-1.example"}));

  node.control({{"advance", 1}});
  out = captured([&] { poll = link->poll(); });
  EXPECT_TRUE(poll.tip_moved);
  EXPECT_EQ(out, "") << "known peers are not announced again";

  // The tip in another letter case is a moved tip.
  std::string upper = current_work().previous_hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  node.control({{"tip", upper}});
  EXPECT_TRUE(tip_moved());

  // A failure reaches the caller: an answer without a tip, or no answer; the
  // miner counts it as a failed poll and says which node and why.
  node.control({{"faults", {{"/status", {{"mode", "body"}, {"body", R"({"peers":[]})"}}}}}});
  EXPECT_THROW(tip_moved(), json::out_of_range);
  node.control({{"faults", {{"/status", {{"mode", "status"}, {"status", 500}}}}}});
  EXPECT_THROW(tip_moved(), std::runtime_error);
  out = captured([&] { poll = link->poll(); });
  EXPECT_TRUE(poll.failed);
  EXPECT_EQ(out, "\n  [" + node.https_url() + "] chain-tip poll failed: HTTP status 500\n");
}

TEST_F(NodeExchangeTest, NoPeersFollowedWhileWorkPaysAPool) {
  const std::string pool = "VEL00112233445566778899aabbccddeeff00112233";
  TestNode node({"--http-port", "0", "--https-port", "0", "--pool-address", pool, "--peer",
                 "https://peer-1.example"},
                world->cert);
  const std::string out = captured([&] { ASSERT_TRUE(refresh_work({node.https_url()}, RefreshForm::Startup)); });
  EXPECT_EQ(client->pinned_pool_address(), pool);
  EXPECT_NE(out.find("  mining is crediting pool address: " + pool), std::string::npos) << out;
  Supervisor::PollOutcome poll;
  EXPECT_EQ(captured([&] { poll = link->poll(); }), "");
  EXPECT_FALSE(poll.tip_moved);
  EXPECT_EQ(client->candidate_nodes().size(), 1u);
}

}  // namespace

namespace {

// A first node whose work cannot be taken (the payee check refuses it, or no
// worker could mine it) is passed over: the walk goes on to the next node,
// whose work is published. The pin itself is kept as it was.
TEST_F(NodeExchangeTest, RefusedOrUnminableWorkPassesToTheNextNode) {
  const std::string pinned_address = "VEL" + std::string(40, '1');
  const struct {
    const char* name;
    json hostile;
    std::string pinned;  // before and after the walk
  } cases[] = {
      {"malformed pool address", {{"pool_address", "VELnot-an-address"}}, ""},
      {"pool address changed", {{"pool_address", "VEL" + std::string(40, 'b')}}, pinned_address},
      {"target of zero", {{"target", "0"}}, ""},
      {"negative target", {{"work_set", {{"target", "-1"}}}}, ""},
      {"index 0 without a previous hash", {{"work_set", {{"index", 0}, {"previous_hash", ""}}}}, ""},
  };
  TestNode hostile({"--http-port", "0", "--https-port", "0"}, world->cert);
  TestNode good({"--http-port", "0", "--https-port", "0", "--index", "77"}, world->cert);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostile.control({{"reset", true}});
    hostile.control(c.hostile);
    good.control({{"reset", true}});
    NodeClient walker({hostile.https_url(), good.https_url()}, identity().address, trust_anchors_source());
    if (!c.pinned.empty()) {
      // Pins the address as a first pool offer would.
      Work pool;
      pool.pool_miner_address = c.pinned;
      pool.has_pool_miner_address = true;
      walker.set_fetch_work([&](HttpSession&, const std::string&, Work& work) {
        work = pool;
        work.index = 1;
        work.previous_hash = "aa";
        work.target = {1, 0, 0, 0};
        return true;
      });
      ASSERT_TRUE(walker.find_work().offer.has_value());
      walker.set_fetch_work([&](HttpSession& session, const std::string& url, Work& work) {
        return fetch_work(session, url, work, identity().address);
      });
    }
    const WorkSearch search = walker.find_work();
    ASSERT_TRUE(search.offer.has_value());
    EXPECT_EQ(search.offer->node, good.https_url());
    EXPECT_EQ(search.offer->work.index, 77);
    EXPECT_EQ(walker.pinned_pool_address(), c.pinned);
    EXPECT_EQ(hostile.stats().at("work_served"), 1);
    EXPECT_EQ(good.stats().at("work_served"), 1);
  }
}

// A peer URL longer than a real one is ignored; one at the limit is listed,
// and printed cut.
TEST_F(NodeExchangeTest, OverlongPeerIsIgnoredAndALongOneIsPrintedCut) {
  NodeClient discoverer({"https://listed.example"}, identity().address, trust_anchors_source());
  const std::string at_limit = "https://" + std::string(MAX_PEER_URL_BYTES - 8, 'p');
  const std::string over = "https://" + std::string(8 << 20, 'q');
  EXPECT_EQ(discoverer.discover_peers(json::array({over, at_limit})), std::vector<std::string>{at_limit});
  EXPECT_EQ(discoverer.candidate_nodes(), (std::vector<std::string>{"https://listed.example", at_limit}));
  // As the discovery line prints it.
  EXPECT_EQ(console_text(at_limit), at_limit.substr(0, CONSOLE_TEXT_MAX_BYTES) + "... (" +
                                        std::to_string(MAX_PEER_URL_BYTES - CONSOLE_TEXT_MAX_BYTES) + " more bytes)");
}

}  // namespace

void NodeWorld::SetUp() {
  dir = std::make_unique<test_support::TempDir>();
  cert = &test_support::test_pki().trusted_server();  // and the trust anchors point at its CA
  curl_global_init(CURL_GLOBAL_DEFAULT);
  wallet = create_wallet(dir->path() + "/wallets", "core", "pw");
}

void NodeWorld::TearDown() {
  wallet = Wallet{};
  dir.reset();
}

NodeWorld* node_world() {
  static NodeWorld* const world = static_cast<NodeWorld*>(testing::AddGlobalTestEnvironment(new NodeWorld));
  return world;
}
