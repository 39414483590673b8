// A hostile node, end to end: the real velquor-miner against velquor-testnode
// told to attack it. What it sends costs the miner a bounded amount of
// memory and console output, and cannot keep it off a good node for long.
#include "tests/miner/fault_harness.h"

#include "miner/tunables.h"
#include "net/tunables.h"
#include "net/http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace fault_harness;
using nlohmann::json;

constexpr auto kStartup = 180s;
constexpr auto kUnderAttack = 90s;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

json path_fault(const std::string& path, const json& fault) { return {{"faults", {{path, fault}}}}; }

// Starts the miner and waits until it has announced work and the node has
// verified a share of it.
std::unique_ptr<WatchedMiner> start_miner(const MinerWallet& wallet, const RestartableNode& node, int threads) {
  auto m = std::make_unique<WatchedMiner>(wallet, std::vector<std::string>{node.url()}, threads);
  EXPECT_TRUE(m->watch_until(
      [&] { return m->events().total_announces() >= 1 && m->rate_lines() > 0 && node.totals().valid >= 1; },
      kStartup))
      << m->describe();
  return m;
}

// ---------------------------------------------------------------------------
// Node text in megabytes, answer after answer: the console gets a few hundred
// bytes of each, and the miner's memory stays within its bound.

struct Flood {
  std::string name;
  json apply;
  std::function<bool(const WatchedMiner&, const RestartableNode&)> enough;  // answers seen
};
void PrintTo(const Flood& flood, std::ostream* os) { *os << flood.name; }

std::vector<Flood> floods() {
  const json at_cap = 8388608;
  const json reason_at_cap = 8388608 - 64;  // the rest of the answer around it
  return {
      {"Status500Body", path_fault("/submit_work", {{"mode", "size"}, {"status", 500}, {"bytes", at_cap}}),
       [](const WatchedMiner& m, const RestartableNode&) { return m.events().submit_failed >= 6; }},
      {"RejectionReason", path_fault("/submit_work", {{"mode", "reason"}, {"bytes", reason_at_cap}}),
       [](const WatchedMiner& m, const RestartableNode&) { return m.events().total_rejections() >= 6; }},
      // A new peer URL of 8 MB in every "/status" answer.
      {"HugePeer", path_fault("/status", {{"mode", "huge_peer"}, {"bytes", 8000000}}),
       [](const WatchedMiner&, const RestartableNode& node) { return node.stats().at("status_served") >= 4; }},
  };
}

class HostileText : public testing::TestWithParam<Flood> {};

TEST_P(HostileText, ReachesTheConsoleCutAndCostsBoundedMemory) {
  test_support::TempDir dir;
  const MinerWallet wallet = make_wallet(dir.path());
  RestartableNode node({"--target", sanitized_build() ? "2^245" : "2^244"});
  auto m = start_miner(wallet, node, 2);
  ASSERT_FALSE(HasFailure());

  node.control({{"reset_stats", true}});
  node.control(GetParam().apply);
  const size_t before = m->out().size();
  ASSERT_TRUE(m->watch_until([&] { return GetParam().enough(*m, node); }, kUnderAttack)) << m->describe();
  const size_t written = m->out().size() - before;
  std::printf("  %s: %zu console bytes while under attack, peak memory %ld MiB\n", GetParam().name.c_str(),
              written, m->peak_kib() / 1024);
  RecordProperty("console_bytes", std::to_string(written));
  // Each message carries at most CONSOLE_TEXT_MAX_BYTES of the node's text
  // (four times that once escaped); a few dozen messages and hash-rate lines.
  EXPECT_LE(written, 64u * 1024) << m->describe();
  EXPECT_TRUE(m->events().peers.empty()) << "an overlong peer was listed";
  EXPECT_TRUE(m->running()) << m->describe();
  EXPECT_LE(m->peak_kib(), memory_bound_kib(2)) << m->describe();
}

INSTANTIATE_TEST_SUITE_P(Floods, HostileText, testing::ValuesIn(floods()),
                         [](const testing::TestParamInfo<Flood>& info) { return info.param.name; });

// ---------------------------------------------------------------------------

// Eight workers whose every share is answered with 8 MiB of open brackets:
// each answer is refused at the depth bound, before a tree grows, so the
// miner's memory stays within its bound for eight threads (it was about
// 600 MB per answer and thread).
TEST(HostileNode, DeeplyNestedAnswersToEightWorkersCostBoundedMemory) {
  test_support::TempDir dir;
  const MinerWallet wallet = make_wallet(dir.path());
  constexpr int kThreads = 8;
  // Easy enough that all eight workers submit within seconds.
  RestartableNode node({"--target", "2^250"});
  auto m = start_miner(wallet, node, kThreads);
  ASSERT_FALSE(HasFailure());

  node.control(path_fault("/submit_work", {{"mode", "nesting"}, {"depth", 8388608}, {"balanced", false}}));
  ASSERT_TRUE(m->watch_until([&] { return m->events().submit_failed >= 4 * kThreads; }, kUnderAttack))
      << m->describe();
  m->watch(1s);
  std::printf("  %d threads, %zu nested answers: peak memory %ld MiB (bound %ld MiB)\n", kThreads,
              m->events().submit_failed, m->peak_kib() / 1024, memory_bound_kib(kThreads) / 1024);
  RecordProperty("peak_kib", std::to_string(m->peak_kib()));
  EXPECT_LE(m->peak_kib(), memory_bound_kib(kThreads)) << m->describe();
  EXPECT_TRUE(m->running()) << m->describe();
  EXPECT_EQ(m->err(), "") << m->describe();
}

// A node reports 254 peers that accept a connection and never answer, then
// has an outage (on the old walk: 254 x 5 s before it was asked again). Walks for work while it is down ask only a few of those
// peers each (the walk's time budget), and always ask the listed node first,
// so the miner is back on it soon after it returns.
TEST(HostileNode, BlackholePeersDoNotKeepTheMinerOffAGoodNode) {
  test_support::TempDir dir;
  const MinerWallet wallet = make_wallet(dir.path());
  RestartableNode node({"--target", sanitized_build() ? "2^245" : "2^244"});
  auto m = start_miner(wallet, node, 2);
  ASSERT_FALSE(HasFailure());

  // The silent listener belongs to a second node, which stays up while the
  // good one is down; the good node reports its peers.
  RestartableNode silent({});
  silent.control(path_fault("/status", {{"mode", "blackhole_peers"}, {"count", 254}}));
  const json peers = http_get_json(silent.url() + "/status", 5).at("peers");
  ASSERT_EQ(peers.size(), 254u);
  node.control({{"peers", peers}});
  ASSERT_TRUE(m->watch_until([&] { return m->events().peers.size() >= 254; }, 30s)) << m->describe();
  const size_t announces = m->events().total_announces();

  node.kill();
  // Three failed polls, then a walk for work: the listed node refuses the
  // connection and the walk goes on into the silent peers, which stops the
  // hash-rate line. The node returns while the walk is in there.
  const auto killed = Clock::now();
  size_t lines = m->rate_lines();
  auto last_line = Clock::now();
  ASSERT_TRUE(m->watch_until(
      [&] {
        if (m->rate_lines() != lines) {
          lines = m->rate_lines();
          last_line = Clock::now();
        }
        return since(last_line) >= 2.5;
      },
      60s))
      << "no walk into the peers: " << m->describe();
  std::printf("  walk into the silent peers %.1f s after the outage began\n", since(killed));
  node.restart();  // without the fault; the peers are learned already
  node.control({{"advance", 1}});
  const auto returned = Clock::now();
  const bool back = m->watch_until([&] { return m->events().announced(node.url()) > announces; }, 90s);
  const double took = since(returned);
  std::printf("  back on the good node %.1f s after its return\n", took);
  RecordProperty("seconds_back", std::to_string(took));
  ASSERT_TRUE(back) << m->describe();
  EXPECT_LE(took, 60) << m->describe();
  const uint64_t valid = node.totals().valid;
  EXPECT_TRUE(m->watch_until([&] { return node.totals().valid > valid; }, 120s)) << m->describe();
  EXPECT_TRUE(m->running()) << m->describe();
}

}  // namespace
