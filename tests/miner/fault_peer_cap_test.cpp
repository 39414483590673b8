// A node that fills its "/status" answer up to the 8 MiB cap with peers. The
// test node takes control bodies of up to 1 MiB, too little for such a list,
// so a small loopback front in this process answers "/status" itself, with
// the real node's tip and about 270,000 new https peers, and passes "/work"
// and "/submit_work" on to a real test node, which verifies the shares.
#include "tests/miner/fault_harness.h"

#include "miner/tunables.h"
#include "net/tunables.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace {

using namespace fault_harness;
using nlohmann::json;

class StatusFront {
 public:
  StatusFront(const std::string& node_url, size_t peers) : node_(node_url) {
    json list = json::array();
    for (size_t i = 0; i < peers; ++i) list.push_back("https://127.0.0.1:1/" + std::to_string(i));
    peers_text_ = list.dump();
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      const auto status = node_.Get("/status");
      const std::string tip = status ? json::parse(status->body).at("tip_hash").get<std::string>() : "";
      res.set_content("{\"tip_hash\":" + json(tip).dump() + ",\"peers\":" + peers_text_ + "}", "application/json");
    });
    server_.Get("/work", [this](const httplib::Request&, httplib::Response& res) { pass_on(node_.Get("/work"), res); });
    server_.Post("/submit_work", [this](const httplib::Request& req, httplib::Response& res) {
      pass_on(node_.Post("/submit_work", req.body, "application/json"), res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StatusFront() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t status_bytes() const { return peers_text_.size() + 90; }

 private:
  static void pass_on(const httplib::Result& answer, httplib::Response& res) {
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
  }
  httplib::Client node_;
  httplib::Server server_;
  std::string peers_text_;
  int port_ = 0;
  std::thread thread_;
};

// Each poll brings an 8 MiB answer of peers: the list fills up to its limit
// once, every later poll passes the peers over quickly, and the hash-rate
// line keeps coming.
TEST(PeerFloodAtTheCap, ListsUpToTheLimitAndKeepsMining) {
  test_support::TempDir dir;
  const MinerWallet wallet = make_wallet(dir.path());
  RestartableNode node({"--target", sanitized_build() ? "2^245" : "2^244"});
  // Under ThreadSanitizer an eighth of the cap (still 33,750 peers): a whole
  // 8 MiB answer there takes longer to take in than a request may last (see
  // thread_sanitized_build).
  const size_t scale = thread_sanitized_build() ? 8 : 1;
  StatusFront front(node.url(), 270000 / scale);
  ASSERT_LE(front.status_bytes(), 8388608u / scale);
  ASSERT_GT(front.status_bytes(), (7u << 20) / scale);

  WatchedMiner m(wallet, {front.url()}, 2);
  ASSERT_TRUE(m.watch_until([&] { return m.events().total_announces() >= 1 && m.rate_lines() > 0; }, 180s))
      << m.describe();
  const uint64_t valid = node.totals().valid;
  m.watch(16s);  // five polls
  EXPECT_TRUE(m.running()) << m.describe();
  EXPECT_LE(m.longest_silence(), sanitized_build() ? 20 : 12) << "the supervisor stalled over the peers: "
                                                               << m.describe();
  EXPECT_EQ(m.events().peers.size(), MAX_CANDIDATE_NODES - 1);
  EXPECT_GT(node.totals().valid, valid) << m.describe();
  EXPECT_EQ(node.totals().invalid, 0u);
  EXPECT_LE(m.peak_kib(), memory_bound_kib(2)) << m.describe();
  EXPECT_EQ(m.err(), "");
}

}  // namespace
