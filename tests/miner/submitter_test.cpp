// The submitter against the real test node: hashing goes on while a node
// takes its time, a share goes to the node whose work it solved even after
// the miner has moved to another node, and the queue's bounds.
#include "miner/mining_state.h"
#include "miner/node_link.h"
#include "miner/run_report.h"
#include "miner/submitter.h"
#include "miner/worker.h"
#include "net/node.h"
#include "net/node_client.h"
#include "tests/miner/node_world.h"
#include "tests/support/certificates.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace test_support;

NodeWorld* const world = node_world();

Share share_on(const std::shared_ptr<const PublishedWork>& work, uint64_t nonce) {
  Share share;
  share.work = work;
  share.nonce = nonce;
  share.hash.fill(0x11);
  return share;
}

// Waits, within a bound, until the condition holds.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SubmitterTest : public testing::Test {
 protected:
  MiningState state;
};

TEST_F(SubmitterTest, HashingGoesOnWhileTheNodeTakesItsTimeToAnswer) {
  // Every other hash hits; the node holds each answer for 2 s.
  TestNode node({"--https-port", "0", "--http-port", "0", "--target", "2^255", "--submit-delay-ms", "2000",
                 "--no-verify"},
                world->cert);
  NodeClient client({node.https_url()}, world->wallet.address, trust_anchors_source());
  NodesUsed used;
  NodeLink link(state, client, used);
  ASSERT_EQ(link.refresh(RefreshForm::Startup), Supervisor::Refresh::Published);

  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  int handed = 0;
  Worker worker(state, 0, 1, [&](Share share) {
    ++handed;
    submitter.submit(std::move(share));
  }, openssl_random, WorkerHooks{.lanes = 1});
  for (int i = 0; i < 64 && handed == 0; ++i) ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  ASSERT_EQ(handed, 1) << "the first hit is on its way";

  // While the node holds that answer, the worker hashes on: a worker that
  // waited for it could not get past its next hit.
  int passes = 0;
  while (state.shares.accepted.load() == 0 && passes < 100) {
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    ++passes;
  }
  EXPECT_EQ(passes, 100) << "all of them before the first answer came";
  EXPECT_GT(handed, 10) << "hits found meanwhile";
  EXPECT_EQ(state.shares.submit_failed.load(), 0u);
  submitter.stop(0ms);
}

TEST_F(SubmitterTest, AShareGoesToTheNodeWhoseWorkItSolvedAfterAFailover) {
  TestNode a({"--https-port", "0", "--http-port", "0", "--index", "100", "--submit-delay-ms", "1500", "--no-verify"},
             world->cert);
  TestNode b({"--https-port", "0", "--http-port", "0", "--index", "200", "--no-verify"}, world->cert);
  NodeClient client({a.https_url(), b.https_url()}, world->wallet.address, trust_anchors_source());
  NodesUsed used;
  NodeLink link(state, client, used);
  ASSERT_EQ(link.refresh(RefreshForm::Startup), Supervisor::Refresh::Published);
  const std::shared_ptr<const PublishedWork> on_a = state.work.current();
  ASSERT_EQ(on_a->node, a.https_url());

  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  submitter.submit(share_on(on_a, 1));
  ASSERT_TRUE(eventually([&] { return submitter.queued() == 0; }, 10s)) << "in flight to A, which holds its answer";
  EXPECT_EQ(state.shares.accepted.load(), 0u);

  // A stops handing out work: the miner moves to B while A's share is out.
  a.control({{"faults", {{"/work", "no_work"}}}});
  ASSERT_EQ(link.refresh(RefreshForm::Supervisor), Supervisor::Refresh::Published);
  const std::shared_ptr<const PublishedWork> on_b = state.work.current();
  ASSERT_EQ(on_b->node, b.https_url());
  EXPECT_EQ(state.shares.accepted.load(), 0u) << "the switch came while A's answer was still out";
  submitter.submit(share_on(on_a, 2));  // found on A's work just before the switch
  submitter.submit(share_on(on_b, 3));

  ASSERT_TRUE(eventually([&] { return state.shares.accepted.load() == 3; })) << state.shares.submit_failed.load();
  EXPECT_EQ(a.stats().at("submits"), 2) << "both shares of A's work went to A";
  EXPECT_EQ(b.stats().at("submits"), 1);
  EXPECT_EQ(a.stats().at("last_submit").at("nonce"), 2);
  EXPECT_EQ(b.stats().at("last_submit").at("nonce"), 3);
  submitter.stop(1s);
}

TEST_F(SubmitterTest, AFullQueueCountsTheShareLostAndSaysSo) {
  Submitter submitter(state, world->wallet, trust_anchors_source(), post_share, 2);
  const auto work = std::make_shared<const PublishedWork>(PublishedWork{Work{}, "https://slow.example", 1});
  EXPECT_TRUE(submitter.submit(share_on(work, 1)));
  EXPECT_TRUE(submitter.submit(share_on(work, 2)));
  testing::internal::CaptureStdout();
  const bool taken = submitter.submit(share_on(work, 3));
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(taken);
  EXPECT_EQ(submitter.queued(), 2u);
  EXPECT_EQ(state.shares.submit_failed.load(), 1u);
  EXPECT_EQ(out,
            "\n  submit failed: [https://slow.example] too many shares waiting for their nodes -- the share is lost\n");
}

TEST_F(SubmitterTest, AStopGivesWaitingSharesTheirGraceThenCountsThemLost) {
  TestNode node({"--https-port", "0", "--http-port", "0", "--submit-delay-ms", "4000", "--no-verify"}, world->cert);
  Work handed_out;
  ASSERT_TRUE(fetch_work(node.https_url(), handed_out, world->wallet.address));
  const auto work = std::make_shared<const PublishedWork>(PublishedWork{Work{}, node.https_url(), 1});
  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  for (uint64_t n = 1; n <= 3; ++n) submitter.submit(share_on(work, n));
  ASSERT_TRUE(eventually([&] { return submitter.queued() == 2; }, 10s)) << "the first one is out";
  std::this_thread::sleep_for(200ms);  // and at the node, which holds its answer

  const auto before = std::chrono::steady_clock::now();
  submitter.stop(300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  // The answer in flight is cut short rather than waited for to its 5 s limit.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(state.shares.accepted.load(), 0u);
  EXPECT_EQ(state.shares.submit_failed.load(), 3u) << "the one in flight and the two that waited";
  EXPECT_EQ(submitter.queued(), 0u);
  EXPECT_FALSE(submitter.submit(share_on(work, 4))) << "a stopped submitter takes no more";
  EXPECT_EQ(state.shares.submit_failed.load(), 4u);
}

}  // namespace

namespace {

// A node that did not process a share (here: 503 while it restarts behind a
// proxy) gets it again once it takes shares, in the order they were found;
// nothing is lost, and the console says so once for the outage.
class ResendTest : public SubmitterTest {
 protected:
  void SetUp() override {
    node = std::make_unique<TestNode>(
        std::vector<std::string>{"--https-port", "0", "--http-port", "0", "--no-verify"}, world->cert);
    Work handed_out;
    ASSERT_TRUE(fetch_work(node->https_url(), handed_out, world->wallet.address));
    work = state.work.publish(node->https_url(), handed_out);
  }
  void refuse_submissions(int times, int status = 503) {
    node->control({{"faults", {{"/submit_work", {{"mode", "status"}, {"status", status}, {"times", times}}}}}});
  }
  std::unique_ptr<TestNode> node;
  std::shared_ptr<const PublishedWork> work;
};

TEST_F(ResendTest, SharesTheNodeDidNotProcessAreSentAgainUntilItTakesThem) {
  refuse_submissions(3);
  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  testing::internal::CaptureStdout();
  for (uint64_t n = 1; n <= 5; ++n) submitter.submit(share_on(work, n));
  const bool all = eventually([&] { return state.shares.accepted.load() == 5; });
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all) << out;
  EXPECT_EQ(state.shares.submit_failed.load(), 0u);
  EXPECT_EQ(state.shares.resent.load(), 3u) << "the head share, three times";
  EXPECT_EQ(node->stats().at("last_submit").at("nonce"), 5) << "the order of finding is kept";
  EXPECT_EQ(out,
            "\n  [" + node->https_url() +
                "] share not delivered: HTTP status 503 -- 5 shares waiting, sent again as soon as the node takes "
                "them\n\n  [" +
                node->https_url() + "] taking shares again: 5 of the waiting shares got through\n");
  submitter.stop(1s);
}

TEST_F(ResendTest, AShareWhoseWorkWentStaleWhileItWaitedIsDroppedNotLost) {
  refuse_submissions(1000);
  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  testing::internal::CaptureStdout();
  submitter.submit(share_on(work, 1));
  const bool tried = eventually([&] { return state.shares.resent.load() >= 1; });
  state.work.publish(node->https_url(), work->work);  // the tip moved: a new generation
  const bool dropped = eventually([&] { return state.shares.dropped_stale.load() == 1; });
  // The submitter's thread counts the share before it reports the outage's
  // end: stopped (and joined) first, it has written all it will write.
  submitter.stop(0ms);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tried && dropped) << out;
  EXPECT_EQ(state.shares.submit_failed.load(), 0u);
  EXPECT_EQ(submitter.queued(), 0u);
  EXPECT_EQ(out.find("the share is lost"), std::string::npos) << out;
  EXPECT_NE(out.find("] no shares wait for it any more (their work was replaced, or they waited too long)"),
            std::string::npos)
      << "the outage's report ends: " << out;
}

TEST_F(ResendTest, AnAnswerTheNodeGaveIsFinal) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    uint64_t rejected, lost;
  } cases[] = {
      {"a rejection", {{"mode", "body"}, {"body", R"({"accepted":false,"reason":"duplicate share"})"}, {"times", 1}}, 1,
       0},
      {"HTTP 500", {{"mode", "status"}, {"status", 500}, {"times", 1}}, 0, 1},
      {"HTTP 404", {{"mode", "status"}, {"status", 404}, {"times", 1}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiningState fresh;
    const auto on = fresh.work.publish(node->https_url(), work->work);
    node->control({{"faults", {{"/submit_work", c.fault}}}});
    Submitter submitter(fresh, world->wallet, trust_anchors_source());
    testing::internal::CaptureStdout();
    submitter.submit(share_on(on, 1));
    submitter.drain();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh.shares.rejected.load(), c.rejected);
    EXPECT_EQ(fresh.shares.submit_failed.load(), c.lost);
    EXPECT_EQ(fresh.shares.resent.load(), 0u) << "never sent again";
  }
}

TEST_F(ResendTest, AStopGivesWaitingSharesALastTryThenCountsThemLost) {
  refuse_submissions(1000);
  Submitter submitter(state, world->wallet, trust_anchors_source());
  ASSERT_EQ(submitter.start(), "");
  testing::internal::CaptureStdout();
  for (uint64_t n = 1; n <= 3; ++n) submitter.submit(share_on(work, n));
  const bool tried = eventually([&] { return state.shares.resent.load() >= 1; });
  const uint64_t resent_before = state.shares.resent.load();
  const auto before = std::chrono::steady_clock::now();
  submitter.stop(2s);
  const auto took = std::chrono::steady_clock::now() - before;
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tried) << out;
  EXPECT_LT(took, 2500ms) << out;
  EXPECT_EQ(state.shares.submit_failed.load(), 3u) << "all three lost, in the summary\n" << out;
  EXPECT_EQ(state.shares.accepted.load(), 0u) << out;
  // One last try each at most (the head's may be the one already in flight
  // when the stop came); a loop until the deadline would send dozens.
  EXPECT_LE(state.shares.resent.load(), resent_before + 3) << "one last try, not a loop\n" << out;
}

}  // namespace
