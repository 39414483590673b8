// Node faults end to end: the real velquor-miner against velquor-testnode
// told to misbehave. Whatever a node does, the miner must keep its hash-rate
// line coming, send no share the node finds invalid, take new work on the
// supervisor's schedule once the fault is over, write nothing to standard
// error, and keep its resident memory within the bound of memory_bound_kib.
#include "tests/miner/fault_harness.h"
#include "tests/support/console_output.h"

#include "miner/tunables.h"
#include "net/tunables.h"
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fault_harness;
using nlohmann::json;

// Start-up includes the self-test and the first ROM build, on both sides:
// seconds in a sanitizer build.
constexpr auto kStartup = 180s;
// Waiting for shares, whose rate depends on the build.
constexpr auto kShares = 120s;
// The supervisor polls every 3 s and walks the candidates after a moved tip,
// or after 3 failed polls; a request in flight when the fault ends may still
// take its 5-second limit. New work must follow within this.
// Sanitizer builds read and parse an answer at the 8 MiB cap for seconds.
constexpr double kNewWorkSeconds = sanitized_build() ? 40 : 15;
// A poll or a walk blocks the hash-rate line for at most one request's
// 5-second limit in these cases; a line missing for longer is a hang.
constexpr double kSilenceSeconds = sanitized_build() ? 20 : 12;
// Three failed polls, 3 s apart, or 5 s each when the node is slow, then the
// walk: new work within this.
constexpr double kThreeFailedPollsSeconds = sanitized_build() ? 50 : 30;

// About four shares a second on two threads of a release build; easier where
// the sanitizers slow the hash down.
std::string easy_target() { return sanitized_build() ? "2^245" : "2^244"; }

constexpr int kThreads = 2;

using test_support::without_stamps;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string closed_https_port() {
  std::string url = test_support::closed_port_url();
  return "https://" + url.substr(url.find("://") + 3);
}

class NodeFaults : public testing::Test {
 protected:
  NodeFaults() : wallet(make_wallet(dir.path())) {}

  std::vector<std::string> node_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--target", easy_target()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Starts the miner and waits until it has announced work and the node has
  // verified a share of it.
  std::unique_ptr<WatchedMiner> start_miner(const std::vector<std::string>& urls, const RestartableNode& node) {
    auto m = std::make_unique<WatchedMiner>(wallet, urls, kThreads);
    const bool mining = m->watch_until(
        [&] { return m->events().total_announces() >= 1 && m->rate_lines() > 0 && node.totals().valid >= 1; },
        kStartup);
    EXPECT_TRUE(mining) << m->describe();
    return m;
  }

  // Waits until the node has verified more shares than `than`.
  bool more_valid_shares(WatchedMiner& m, const RestartableNode& node, uint64_t than) {
    return m.watch_until([&] { return node.totals().valid > than; }, kShares);
  }

  // Waits for an announce beyond `announces`; the seconds it took, or -1.
  double new_work_within(WatchedMiner& m, size_t announces, double limit) {
    const auto from = Clock::now();
    if (!m.watch_until([&] { return m.events().total_announces() > announces; },
                       std::chrono::milliseconds(static_cast<long>(limit * 1000)))) {
      return -1;
    }
    return since(from);
  }

  void expect_healthy(WatchedMiner& m, const std::vector<const RestartableNode*>& nodes,
                      double silence_limit = kSilenceSeconds) {
    m.watch(300ms);  // whatever the miner has written by now, read
    std::printf("  miner: peak memory %ld MiB, longest silence %.0f s, %zu hash-rate lines, %zu announces\n",
                m.peak_kib() / 1024, m.longest_silence(), m.rate_lines(), m.events().total_announces());
    EXPECT_TRUE(m.running()) << m.describe();
    // Nothing on standard error: no warning, and no sanitizer report either
    // (ThreadSanitizer reports and carries on).
    EXPECT_EQ(m.err(), "") << m.describe();
    EXPECT_LE(m.longest_silence(), silence_limit) << "the hash-rate line stopped: " << m.describe();
    EXPECT_LE(m.peak_kib(), memory_bound_kib(kThreads)) << m.describe();
    for (const RestartableNode* node : nodes) {
      const ShareTotals t = node->totals();
      EXPECT_EQ(t.invalid, 0u) << "a share the node could not verify (" << t.last_invalid_reason << "): "
                               << m.describe();
    }
  }

  test_support::TempDir dir;
  MinerWallet wallet;
};

// ---------------------------------------------------------------------------
// Bad "/work" answers while the tip has moved: the miner refuses each one and
// keeps mining the work it has; once the node answers properly again the next
// poll's walk publishes the new work.

struct Fault {
  std::string name;
  json apply;  // control object that starts the fault
  json clear;  // and the one that ends it
  std::string failure;  // "/submit_work": text in the "submit failed" line
};

std::string fault_name(const testing::TestParamInfo<Fault>& info) { return info.param.name; }
// Test listings show the case's name, not the bytes of the record.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

json path_fault(const std::string& path, const json& fault) { return {{"faults", {{path, fault}}}}; }
json path_clear(const std::string& path) { return {{"faults", {{path, nullptr}}}}; }
json work_edit(const json& members) { return {{"work_set", members}}; }
const json kClearEdits = {{"work_clear_edits", true}};

std::vector<Fault> work_faults() {
  auto fault = [](std::string name, const json& f) { return Fault{name, path_fault("/work", f), path_clear("/work"), ""}; };
  auto edit = [](std::string name, const json& members) { return Fault{name, work_edit(members), kClearEdits, ""}; };
  return {
      fault("GarbageText", {{"mode", "body"}, {"body", "<html><body>502 Bad Gateway</body></html>"}}),
      fault("TruncatedJson", {{"mode", "body"}, {"body", R"({"available":true,"index":1,"timestamp":17)"}}),
      fault("EmptyBody", "empty"),
      fault("NoContent", "no_content"),
      fault("JsonArray", "array"),
      fault("JsonNull", "null"),
      fault("AvailableAsString", "available_string"),
      edit("IndexAsBoolean", {{"index", true}}),
      edit("TargetAsArray", {{"target", json::array({1, 2})}}),
      edit("HashAsNumber", {{"previous_hash", 7}}),
      edit("HitAsNull", {{"hit", nullptr}}),
      edit("PoolAddressAsNumber", {{"pool_miner_address", 5}}),
      fault("OneByteOverTheCap", {{"mode", "size"}, {"bytes", 8388609}}),
      fault("EndlessBody", "endless"),
      fault("Status500", "status"),
      fault("Status404WithJson", {{"mode", "status"}, {"status", 404}, {"body", R"({"available":true})"}}),
      fault("Redirect", {{"mode", "redirect"}}),  // Location: another node with work, set below
      fault("SlowerThanTheLimit", "slow"),
      fault("DripFeed", {{"mode", "drip"}, {"interval_ms", 100}}),
      fault("ConnectionDropped", "drop"),
      fault("DeepNesting", {{"mode", "nesting"}, {"depth", 1000000}, {"balanced", false}}),
      fault("InvalidUtf8", "invalid_utf8"),
  };
}

class WorkAnswer : public NodeFaults, public testing::WithParamInterface<Fault> {};

TEST_P(WorkAnswer, IsRefusedAndNewWorkFollowsOnceItEnds) {
  RestartableNode node(node_args());
  std::unique_ptr<RestartableNode> elsewhere;
  json apply = GetParam().apply;
  if (GetParam().name == "Redirect") {
    elsewhere = std::make_unique<RestartableNode>(node_args({"--index", "7"}));
    apply["faults"]["/work"]["location"] = elsewhere->url() + "/work";
  }
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t announces = m->events().total_announces();

  // The moved tip makes every poll ask for work; each walk meets the fault.
  apply["advance"] = 1;
  node.control(apply);
  m->watch(8s);
  EXPECT_EQ(m->events().total_announces(), announces) << "work taken from a bad answer: " << m->describe();
  ASSERT_TRUE(m->running()) << m->describe();

  node.control(GetParam().clear);
  const uint64_t valid = node.totals().valid;
  const double took = new_work_within(*m, announces, kNewWorkSeconds);
  EXPECT_GE(took, 0) << "no new work " << kNewWorkSeconds << " s after the fault ended: " << m->describe();
  RecordProperty("new_work_seconds", std::to_string(took));
  EXPECT_TRUE(more_valid_shares(*m, node, valid)) << "no verified share on the new work: " << m->describe();

  if (elsewhere) {
    EXPECT_EQ(elsewhere->totals().work_served, 0u) << "the redirect was followed";
    EXPECT_EQ(m->events().announced(elsewhere->url()), 0u);
  }
  expect_healthy(*m, {&node});
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkAnswer, testing::ValuesIn(work_faults()), fault_name);

// Answers of exactly 8 MiB are within the cap: read like any other, on every
// path at once (a tip noticed, work taken, shares counted).
TEST_F(NodeFaults, AnswersOfExactlyTheCapAreRead) {
  if (thread_sanitized_build()) {
    // Three answers at the cap at once, each filled under ThreadSanitizer's
    // shadow-page cost, outlast the 5 s request limit on a busy machine. The
    // release and AddressSanitizer suites run this test; the threads' side of
    // large answers is watched here by the hostile-node tests.
    GTEST_SKIP() << "answers at the 8 MiB cap do not fit the request limit under ThreadSanitizer";
  }
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t announces = m->events().total_announces();
  const uint64_t valid = node.totals().valid;
  const uint64_t shown = m->shown_accepted();
  const json at_cap = {{"mode", "size"}, {"bytes", 8388608}};
  node.control({{"faults", {{"/work", at_cap}, {"/status", at_cap}, {"/submit_work", at_cap}}}, {"advance", 1}});
  EXPECT_GE(new_work_within(*m, announces, kNewWorkSeconds), 0) << m->describe();
  EXPECT_TRUE(m->watch_until([&] { return node.totals().valid > valid && m->shown_accepted() > shown; }, kShares))
      << m->describe();
  EXPECT_EQ(m->events().submit_failed, 0u) << m->describe();
  // A poll and the walk after it each read and parse an answer at the cap on
  // the main thread; under ThreadSanitizer that alone takes many seconds.
  expect_healthy(*m, {&node}, sanitized_build() ? 60 : kSilenceSeconds);
}

// ---------------------------------------------------------------------------
// Bad "/status" answers: polls fail, the first two change nothing and the
// third brings a walk for work; once the node answers properly again a moved
// tip is noticed at the next poll.

std::vector<Fault> status_faults() {
  auto fault = [](std::string name, const json& f) {
    return Fault{name, path_fault("/status", f), path_clear("/status"), ""};
  };
  return {
      fault("GarbageText", {{"mode", "body"}, {"body", "tip: 1234"}}),
      fault("TipAsNumber", {{"mode", "body"}, {"body", R"({"tip_hash":5,"peers":[]})"}}),
      fault("NoTip", {{"mode", "body"}, {"body", R"({"peers":["https://127.0.0.1:1"]})"}}),
      fault("JsonArray", "array"),
      fault("OneByteOverTheCap", {{"mode", "size"}, {"bytes", 8388609}}),
      fault("Status500", "status"),
      fault("Redirect", {{"mode", "redirect"}, {"location", "/status"}}),
      fault("SlowerThanTheLimit", "slow"),
      fault("ConnectionDropped", "drop"),
  };
}

class StatusAnswer : public NodeFaults, public testing::WithParamInterface<Fault> {};

TEST_P(StatusAnswer, ThreeFailedPollsBringAWalkAndAMovedTipIsFollowedOnceItEnds) {
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t announces = m->events().total_announces();

  node.control(GetParam().apply);
  const auto fault_start = Clock::now();
  const double walk = new_work_within(*m, announces, kThreeFailedPollsSeconds);
  ASSERT_GE(walk, 0) << "three failed polls brought no walk for work: " << m->describe();
  EXPECT_GE(since(fault_start), 5.5) << "new work before the third failed poll: " << m->describe();
  RecordProperty("walk_after_seconds", std::to_string(walk));
  EXPECT_EQ(m->events().announced(node.url()), announces + 1);

  json clear = GetParam().clear;
  clear["advance"] = 1;
  node.control(clear);
  const uint64_t valid = node.totals().valid;
  const double took = new_work_within(*m, announces + 1, kNewWorkSeconds);
  EXPECT_GE(took, 0) << "the moved tip was not followed: " << m->describe();
  RecordProperty("new_work_seconds", std::to_string(took));
  EXPECT_TRUE(more_valid_shares(*m, node, valid)) << m->describe();
  expect_healthy(*m, {&node});
}

INSTANTIATE_TEST_SUITE_P(Faults, StatusAnswer, testing::ValuesIn(status_faults()), fault_name);

// ---------------------------------------------------------------------------
// Bad "/submit_work" answers: each share is reported as failed and mining goes
// on; once the node answers properly, shares are accepted again.

// A fault of "/submit_work" and the failure it must be told as.
Fault submit_fault(std::string name, const json& f, std::string failure) {
  return Fault{std::move(name), path_fault("/submit_work", f), path_clear("/submit_work"), std::move(failure)};
}

std::vector<Fault> submit_faults() {
  const auto fault = submit_fault;
  return {
      fault("GarbageText", {{"mode", "body"}, {"body", "OK"}}, "answer not understood"),
      fault("AcceptedAsString", {{"mode", "body"}, {"body", R"({"accepted":"true"})"}}, "answer not understood"),
      fault("JsonArray", "array", "answer not understood"),
      fault("OneByteOverTheCap", {{"mode", "size"}, {"bytes", 8388609}}, "answer too large"),
      fault("EndlessBody", "endless", "answer too large"),
      fault("Status500", "status", "HTTP status 500"),
      fault("Redirect", {{"mode", "redirect"}, {"status", 307}}, "HTTP status 307"),
  };
}

// "/submit_work" failures that show the node never processed the share: the
// shares wait and are sent again once the node takes them; none is lost.
std::vector<Fault> unprocessed_submit_faults() {
  const auto fault = submit_fault;
  return {
      fault("Status503", {{"mode", "status"}, {"status", 503}}, "HTTP status 503"),
      fault("SlowerThanTheLimit", "slow", "timed out"),
      fault("ConnectionDropped", "drop", "connection lost"),
  };
}

class SubmitAnswer : public NodeFaults, public testing::WithParamInterface<Fault> {};

TEST_P(SubmitAnswer, FailsTheShareAndMiningGoesOn) {
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t failed = m->events().submit_failed;

  node.control(GetParam().apply);
  ASSERT_TRUE(m->watch_until([&] { return m->events().submit_failed >= failed + 2; }, kShares)) << m->describe();
  // "submit failed: [NODE] REASON -- the share is lost"
  const std::string expected = "[" + node.url() + "] " + GetParam().failure + " -- the share is lost";
  EXPECT_EQ(m->events().submit_failures.count(expected), 1u)
      << "no \"submit failed: " << expected << "\" line: " << m->describe();

  node.control(GetParam().clear);
  const uint64_t valid = node.totals().valid;
  const uint64_t shown = m->shown_accepted();
  EXPECT_TRUE(m->watch_until([&] { return node.totals().valid > valid && m->shown_accepted() > shown; }, kShares))
      << "shares not accepted again: " << m->describe();
  expect_healthy(*m, {&node});
}

INSTANTIATE_TEST_SUITE_P(Faults, SubmitAnswer, testing::ValuesIn(submit_faults()), fault_name);

class SubmitNotProcessed : public NodeFaults, public testing::WithParamInterface<Fault> {};

TEST_P(SubmitNotProcessed, SharesWaitAndGoOutOnceTheNodeTakesThemAgain) {
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t failed = m->events().submit_failed;

  node.control(GetParam().apply);
  const std::string waiting = "[" + node.url() + "] " + GetParam().failure;
  ASSERT_TRUE(m->watch_until([&] { return m->events().shares_waiting.count(waiting) == 1; }, kShares))
      << "no \"" << waiting << "\" outage line: " << m->describe();

  node.control(GetParam().clear);
  const uint64_t valid = node.totals().valid;
  EXPECT_TRUE(m->watch_until([&] { return m->events().shares_taken_again >= 1 && node.totals().valid > valid; },
                             kShares))
      << "the waiting shares did not go out: " << m->describe();
  EXPECT_EQ(m->events().submit_failed, failed) << "no share is lost to an outage: " << m->describe();
  EXPECT_EQ(m->events().shares_waiting.size(), 1u) << "one line for the outage, not one a share: " << m->describe();
  expect_healthy(*m, {&node});
}

INSTANTIATE_TEST_SUITE_P(Faults, SubmitNotProcessed, testing::ValuesIn(unprocessed_submit_faults()), fault_name);

// Five rejections in a row make the supervisor fetch new work at once.
TEST_F(NodeFaults, RejectedSharesInARowBringNewWork) {
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t announces = m->events().total_announces();
  node.control(path_fault("/submit_work", {{"mode", "body"}, {"body", R"({"accepted":false,"reason":"fault test"})"}}));
  ASSERT_TRUE(m->watch_until([&] { return m->events().too_many_rejections >= 1; }, kShares)) << m->describe();
  // The refresh runs in the same tick as the message.
  EXPECT_TRUE(m->watch_until([&] { return m->events().total_announces() > announces; }, 5s)) << m->describe();
  EXPECT_GE(m->events().rejections.at("fault test"), 5u);

  node.control(path_clear("/submit_work"));
  EXPECT_TRUE(more_valid_shares(*m, node, node.totals().valid)) << m->describe();
  expect_healthy(*m, {&node});
}

// ---------------------------------------------------------------------------

// The node dies mid-run and comes back on the same port.
TEST_F(NodeFaults, NodeDiesAndComesBack) {
  RestartableNode node(node_args());
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t announces = m->events().total_announces();

  node.kill();
  // Three failed polls, then a walk that finds no work: nothing can be
  // mined, and the miner says so, names the node and idles its workers.
  ASSERT_TRUE(m->watch_until([&] { return m->events().paused >= 1; }, std::chrono::seconds(long(kThreeFailedPollsSeconds))))
      << m->describe();
  EXPECT_EQ(m->events().total_announces(), announces) << m->describe();
  ASSERT_TRUE(m->running()) << m->describe();
  const std::vector<std::string>& problems = m->events().node_problems;
  EXPECT_NE(std::find(problems.begin(), problems.end(), "[" + node.url() + "] chain-tip poll failed: connection refused"),
            problems.end())
      << m->describe();
  EXPECT_NE(std::find(problems.begin(), problems.end(), "[" + node.url() + "] no work: connection refused"),
            problems.end())
      << m->describe();
  EXPECT_EQ(std::count(problems.begin(), problems.end(), "[" + node.url() + "] chain-tip poll failed: connection refused"),
            1)
      << "the same message within a minute: " << m->describe();
  m->watch(1s);
  const double cpu_before = m->cpu_seconds();
  m->watch(2s);
  // Two hashing threads would take about 4 s of processor time here.
  EXPECT_LT(m->cpu_seconds() - cpu_before, 0.8) << "the workers kept hashing while paused: " << m->describe();

  node.restart();
  // Usable work again: the next walk publishes it and mining resumes on its own.
  ASSERT_TRUE(m->watch_until([&] { return m->events().resumed >= 1; }, 40s)) << m->describe();
  EXPECT_TRUE(more_valid_shares(*m, node, node.totals().valid)) << m->describe();

  node.control({{"advance", 1}});
  const uint64_t valid = node.totals().valid;
  EXPECT_GE(new_work_within(*m, announces, kNewWorkSeconds), 0) << m->describe();
  EXPECT_TRUE(more_valid_shares(*m, node, valid)) << m->describe();
  expect_healthy(*m, {&node});
}

// A node whose certificate chains to none of the miner's roots has no work;
// the miner uses the next candidate and runs on when that one dies too.
TEST_F(NodeFaults, UntrustedCertificateCountsAsNoWork) {
  RestartableNode tls(node_args(), &test_support::test_pki().trusted_server());
  RestartableNode plain(node_args());
  // The node itself serves HTTPS: a client that trusts its CA gets work
  // (test_pki points this program's trust anchors at it).
  ASSERT_EQ(http_get_json(tls.https_url() + "/work", 5).at("available"), true);
  ASSERT_EQ(tls.totals().work_served, 1u);

  auto m = start_miner({tls.https_url(), plain.url()}, plain);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(m->events().announced(tls.https_url()), 0u) << m->describe();

  plain.kill();
  m->watch(11s);  // polls fail; the walk meets the certificate, then the dead node
  EXPECT_EQ(m->events().total_announces(), 1u) << m->describe();
  EXPECT_EQ(tls.totals().work_served, 1u) << "the miner got work through an untrusted certificate";
  EXPECT_EQ(tls.stats().at("status_served"), 0);
  const std::vector<std::string>& problems = m->events().node_problems;
  EXPECT_NE(std::find(problems.begin(), problems.end(), "[" + tls.https_url() + "] no work: certificate check failed"),
            problems.end())
      << m->describe();

  plain.restart();
  plain.control({{"advance", 1}});
  EXPECT_GE(new_work_within(*m, 1, kNewWorkSeconds), 0) << m->describe();
  EXPECT_EQ(m->events().announced(tls.https_url()), 0u);
  expect_healthy(*m, {&tls, &plain});
}

// Two candidates: the first dies and the second takes over; the first comes
// back and is chosen again at the next walk, since list order decides.
TEST_F(NodeFaults, FailsOverAndReturnsToTheFirstCandidate) {
  RestartableNode first(node_args());
  RestartableNode second(node_args());
  auto m = start_miner({first.url(), second.url()}, first);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(m->events().announced(first.url()), 1u);

  first.kill();
  EXPECT_GE(new_work_within(*m, 1, kThreeFailedPollsSeconds), 0) << "no failover: " << m->describe();
  EXPECT_EQ(m->events().announced(second.url()), 1u) << m->describe();
  EXPECT_TRUE(more_valid_shares(*m, second, 0)) << "no shares verified by the second node: " << m->describe();

  first.restart();
  second.control({{"advance", 1}});  // the next poll finds a moved tip; the walk starts at the first node
  EXPECT_GE(new_work_within(*m, 2, kNewWorkSeconds), 0) << m->describe();
  EXPECT_EQ(m->events().announced(first.url()), 2u) << "did not return to the first node: " << m->describe();
  EXPECT_TRUE(more_valid_shares(*m, first, first.totals().valid)) << m->describe();
  expect_healthy(*m, {&first, &second});
}

// A pool payout address that changes mid-session is refused every time it is
// offered; the miner keeps mining the work it has, and takes the pool's work
// again once the address is the pinned one.
TEST_F(NodeFaults, PoolPayoutAddressChangeIsRefused) {
  const std::string pinned = "VEL" + std::string(40, '1');
  const std::string rotated = "VEL" + std::string(40, 'b');
  // It also names a peer, which is not followed while a pool is paid.
  RestartableNode node(node_args({"--pool-address", pinned, "--peer", closed_https_port()}));
  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(m->events().payee_pinned, 1u);
  const size_t announces = m->events().total_announces();

  node.control({{"pool_address", rotated}, {"advance", 1}});
  ASSERT_TRUE(m->watch_until([&] { return m->events().payee_changed >= 2; }, 15s)) << m->describe();
  const std::string refusal = "\n  [" + node.url() + "] REFUSING work: pool_miner_address changed mid-session (" +
                              pinned + " -> " + rotated +
                              ") -- if the pool genuinely rotated its payout address, restart the miner to accept "
                              "it deliberately.\n";
  EXPECT_NE(without_stamps(m->out()).find(refusal), std::string::npos) << m->describe();
  EXPECT_EQ(m->events().total_announces(), announces);
  // The only work on offer is refused: the workers stop hashing the old work
  // (every share of it would be stale) instead of heating the machine.
  ASSERT_GE(m->events().paused, 1u) << m->describe();
  EXPECT_NE(m->out().find("  paused: the work on offer was refused (tried " + node.url() + ")"), std::string::npos)
      << m->describe();
  m->watch(1500ms);  // the workers' last attempts reach the line
  const uint64_t attempts = m->shown_attempts();
  m->watch(2s);
  EXPECT_EQ(m->shown_attempts(), attempts) << "hashing went on while paused: " << m->describe();

  node.control({{"pool_address", pinned}});
  const uint64_t valid = node.totals().valid;
  EXPECT_GE(new_work_within(*m, announces, kNewWorkSeconds), 0) << m->describe();
  EXPECT_TRUE(more_valid_shares(*m, node, valid)) << m->describe();
  EXPECT_EQ(m->events().payee_pinned, 1u) << "announced the pinned address again";
  EXPECT_TRUE(m->events().peers.empty()) << "followed a peer while paying a pool";
  expect_healthy(*m, {&node});
}

// Thousands of peers in "/status": new https ones are listed once each, in
// the answer's order, until the candidate list is full; the rest are passed
// over, poll after poll, and mining goes on.
TEST_F(NodeFaults, FloodOfPeersIsListedOnceEachUpToTheLimit) {
  RestartableNode node(node_args());
  const std::string dead = closed_https_port();
  json peers = json::array();
  std::vector<std::string> expected;  // what may be listed, in order
  for (int i = 0; i < 5000; ++i) {
    const std::string url = dead + "/peer-" + std::to_string(i);
    if (i % 100 == 0) {
      peers.push_back("http://127.0.0.1:1/plain-" + std::to_string(i));
      peers.push_back("HTTPS://127.0.0.1:1/upper-" + std::to_string(i));
      peers.push_back(i);
      peers.push_back(json::array({url + "/nested"}));
    }
    peers.push_back(url);
    if (i % 50 == 0) peers.push_back(url);  // repeated within the answer
    expected.push_back(url);
  }
  node.control({{"peers", peers}});

  auto m = start_miner({node.url()}, node);
  ASSERT_FALSE(HasFailure());
  const size_t room = MAX_CANDIDATE_NODES - 1;  // the command line gave one node
  ASSERT_TRUE(m->watch_until([&] { return m->events().peers.size() >= room; }, 30s)) << m->describe();
  const uint64_t valid = node.totals().valid;
  m->watch(7s);  // two more polls with the same peers
  expected.resize(room);
  EXPECT_EQ(m->events().peers, expected);
  EXPECT_TRUE(more_valid_shares(*m, node, valid)) << m->describe();
  expect_healthy(*m, {&node});
}

}  // namespace
