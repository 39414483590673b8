// The monitoring API in this process: its address and token settings, the
// hash-rate windows, the summary's fields, the metrics through promtool, the
// token rules and the bounds on what a client can send. Real HTTP over
// loopback against the real server threads; each test's own mining state is
// set by hand.
#include "hash/velquor.h"
#include "miner/api_render.h"
#include "miner/api_server.h"
#include "miner/dashboard.h"
#include "miner/mining_state.h"
#include "miner/node_reports.h"
#include "tests/miner/api_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using api_test::bearer;
using api_test::request;

TEST(ApiAddress, ReadsHostAndPort) {
  struct Case {
    const char* text;
    bool good;
    const char* host;
    int port;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"0.0.0.0:9100", true, "0.0.0.0", 9100},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:80", true, "::1", 80},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:8o", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"[::1]:", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ApiConfig config;
    const std::string problem = parse_api_address(c.text, config);
    if (!c.good) {
      EXPECT_EQ(problem, std::string("invalid --api value (HOST:PORT, [IPV6]:PORT or PORT): ") + c.text);
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.port, c.port);
  }
}

// Feeds `seconds` once-a-second samples: thread 0 at rate0, thread 1 at rate1.
void feed(HashRateHistory& h, double& t, std::vector<uint64_t>& counts, int seconds, uint64_t rate0, uint64_t rate1) {
  for (int i = 0; i < seconds; ++i) {
    t += 1.0;
    counts[1] += rate0;
    counts[2] += rate1;
    counts[0] = counts[1] + counts[2];
    h.record(t, counts);
  }
}

TEST(HashRateHistory, WindowsHighestAndTheRingsEnd) {
  HashRateHistory h(2);
  double t = 0;
  std::vector<uint64_t> counts(3, 0);
  h.record(t, counts);
  EXPECT_EQ(h.rates()[0].last_10s, 0.0) << "one sample is no rate";

  // Five seconds: every window covers what there is; no full 10 s yet.
  feed(h, t, counts, 5, 100, 300);
  std::vector<HashRates> r = h.rates();
  EXPECT_DOUBLE_EQ(r[0].last_10s, 400.0);
  EXPECT_DOUBLE_EQ(r[0].last_15m, 400.0);
  EXPECT_EQ(r[0].highest_10s, 0.0);

  // 30 s faster, then 30 s slower: the windows see the difference.
  feed(h, t, counts, 30, 1000, 1000);
  feed(h, t, counts, 30, 100, 100);
  r = h.rates();
  EXPECT_DOUBLE_EQ(r[0].last_10s, 200.0);
  EXPECT_DOUBLE_EQ(r[1].last_10s, 100.0);
  EXPECT_DOUBLE_EQ(r[0].last_60s, (30 * 2000.0 + 30 * 200.0) / 60.0);
  EXPECT_DOUBLE_EQ(r[0].highest_10s, 2000.0);
  EXPECT_DOUBLE_EQ(r[1].highest_10s, 1000.0);
  EXPECT_DOUBLE_EQ(r[2].highest_10s, 1000.0);

  // Past 15 minutes the oldest samples give way; the 15 min window is the
  // last 900 s exactly, whatever came before.
  feed(h, t, counts, 2000, 50, 50);
  r = h.rates();
  EXPECT_DOUBLE_EQ(r[0].last_15m, 100.0);
  EXPECT_DOUBLE_EQ(r[0].last_60s, 100.0);
  EXPECT_DOUBLE_EQ(r[0].highest_10s, 2000.0) << "the highest is kept for the run";
}

// The dashboard's curve: one rate per run of ten samples, oldest first, the
// newest run ending now; at most the kept quarter of an hour.
TEST(HashRateHistory, TotalSeriesIsTheCurveOfTheKeptSamples) {
  HashRateHistory h(2);
  double t = 0;
  std::vector<uint64_t> counts(3, 0);
  h.record(t, counts);
  feed(h, t, counts, 9, 100, 100);
  EXPECT_TRUE(h.total_series(10).empty()) << "ten seconds make the first point";
  feed(h, t, counts, 1, 100, 100);
  EXPECT_EQ(h.total_series(10), std::vector<double>({200.0}));

  feed(h, t, counts, 20, 1000, 0);
  feed(h, t, counts, 10, 50, 50);
  EXPECT_EQ(h.total_series(10), std::vector<double>({200.0, 1000.0, 1000.0, 100.0}));

  // Past the ring's end: 90 points of the last 900 s, the oldest gone.
  feed(h, t, counts, 2000, 10, 10);
  feed(h, t, counts, 5, 500, 500);
  const std::vector<double> series = h.total_series(10);
  ASSERT_EQ(series.size(), 90u);
  EXPECT_DOUBLE_EQ(series.front(), 20.0);
  EXPECT_DOUBLE_EQ(series.back(), (5 * 1000.0 + 5 * 20.0) / 10.0) << "the newest point ends at the newest sample";
}

TEST(HashRateHistory, ASamplerThatWakesLateStillFindsTheWindow) {
  HashRateHistory h(1);
  std::vector<uint64_t> counts(2, 0);
  // Samples 1.2 s apart: the 10 s window reaches back to the sample 9.6 s
  // old, not to one 10.8 s old.
  for (int i = 0; i <= 20; ++i) {
    counts[0] = counts[1] = static_cast<uint64_t>(i) * 120;
    h.record(i * 1.2, counts);
  }
  EXPECT_NEAR(h.rates()[0].last_10s, 100.0, 1e-9);
}

// The state of a miner in the middle of its run, set on a fresh one.
void set_busy_state(MiningState& state) {
  Work work;
  work.index = 1234;
  work.difficulty = 18;
  work.previous_hash = "00ff";
  work.target = {0, 0, 0, uint64_t{1} << 56};
  state.work.publish("https://node-a.example", work);
  ASSERT_EQ(state.work.work_generation(), 1u);
  state.total_attempts = 600000;
  state.thread_attempts[0] = 250000;
  state.thread_attempts[1] = 350000;
  state.shares.accepted = 7;
  state.shares.blocks = 2;
  state.shares.submit_failed = 1;
  state.shares.note_rejected("stale work");
  state.shares.note_rejected("bad \"hash\" \\ \n\xff");
  state.shares.note_rejected("bad \"hash\" \\ \n\xff");
  state.pause = PAUSE_BY_USER;
  state.reports.note_candidate_nodes({"https://node-a.example", "https://node-b.example"});
  state.reports.note_result("https://node-a.example", NodeRequest::Work, "ok");
  // Failed requests: two of one node, one with a reason from outside that is
  // no label value of ours, one of a node that carries credentials in its URL.
  state.reports.count_failure("https://node-b.example", "timed out");
  state.reports.count_failure("https://node-b.example", "timed out");
  state.reports.count_failure("https://node-a.example", "peer list \"x\" \\ \n\xff");
  state.reports.count_failure("https://user:secret@node-c.example:8443", "connection refused");
}

class ApiServerTest : public testing::Test {
 protected:
  void start(const std::string& token = "") {
    ApiConfig config;
    config.token = token;
    server = std::make_unique<ApiServer>(config, state, 2);
    server->start();
    port = server->port();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  MiningState state;  // declared first: the server reads it until it is gone
  std::unique_ptr<ApiServer> server;
  int port = 0;
};

const char* type_name(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// A number field may hold an integer value: only the JSON type counts.
bool type_fits(const json& v, const std::string& want) {
  const std::string got = type_name(v);
  return got == want || (want == "number" && got == "integer") || (want == "string|null" && (got == "string" || got == "null")) ||
         (want == "number|null" && (got == "number" || got == "integer" || got == "null")) ||
         (want == "integer|null" && (got == "integer" || got == "null")) ||
         (want == "boolean|null" && (got == "boolean" || got == "null")) ||
         (want == "object|null" && (got == "object" || got == "null"));
}

void expect_fields(const json& object, const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::string& where) {
  ASSERT_TRUE(object.is_object()) << where;
  std::vector<std::string> expected;
  for (const auto& [name, type] : fields) {
    expected.push_back(name);
    ASSERT_TRUE(object.contains(name)) << where << "." << name << " missing in " << object.dump();
    EXPECT_TRUE(type_fits(object[name], type)) << where << "." << name << " is " << type_name(object[name]);
  }
  std::vector<std::string> present;
  for (const auto& item : object.items()) present.push_back(item.key());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(present, expected) << where << ": exactly these fields";
}

TEST_F(ApiServerTest, SummaryHasTheFixedFieldsAndTypes) {
  set_busy_state(state);
  start();
  const api_test::Reply reply = request(port, "GET", "/1/summary");
  ASSERT_EQ(reply.status, 200) << reply.head;
  EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << reply.head;
  const json s = json::parse(reply.body);

  expect_fields(s,
                {{"version", "string"}, {"uptime_seconds", "number"}, {"threads", "integer"}, {"hashing", "object"},
                 {"hashes_total", "integer"}, {"hashrate", "object"}, {"hashrate_history", "object"},
                 {"per_thread", "array"}, {"shares", "object"},
                 {"blocks", "integer"}, {"node", "object"}, {"nodes", "array"}, {"paused", "boolean"},
                 {"pause_reasons", "array"}},
                "summary");
  expect_fields(s["hashing"],
                {{"simd", "string"}, {"lanes", "integer"}, {"compiled_machine", "boolean|null"},
                 {"huge_page_bytes", "integer|null"}, {"rom_bytes", "integer|null"}},
                "hashing");
  const std::vector<std::pair<std::string, std::string>> rate_fields = {
      {"10s", "number"}, {"60s", "number"}, {"15m", "number"}, {"highest_10s", "number"}};
  expect_fields(s["hashrate"], rate_fields, "hashrate");
  expect_fields(s["hashrate_history"], {{"step_seconds", "integer"}, {"rates", "array"}}, "hashrate_history");
  ASSERT_EQ(s["per_thread"].size(), 2u);
  for (const json& t : s["per_thread"]) {
    expect_fields(t, {{"thread", "integer"}, {"hashes_total", "integer"}, {"hashrate", "object"}}, "per_thread");
    expect_fields(t["hashrate"], rate_fields, "per_thread.hashrate");
  }
  expect_fields(s["shares"],
                {{"accepted", "integer"},
                 {"rejected", "integer"},
                 {"rejected_reasons", "array"},
                 {"stale", "integer"},
                 {"lost", "integer"},
                 {"queued", "integer"},
                 {"resent", "integer"},
                 {"dropped_stale", "integer"}},
                "shares");
  for (const json& r : s["shares"]["rejected_reasons"]) {
    expect_fields(r, {{"reason", "string"}, {"count", "integer"}}, "rejected_reasons");
  }
  expect_fields(s["node"], {{"url", "string|null"}, {"work", "object|null"}}, "node");
  expect_fields(s["node"]["work"], {{"index", "integer"}, {"difficulty", "integer"}, {"target", "string"}}, "work");
  ASSERT_EQ(s["nodes"].size(), 2u);
  for (const json& n : s["nodes"]) {
    expect_fields(n, {{"url", "string"}, {"request", "string|null"}, {"result", "string"}, {"time", "number|null"}},
                  "nodes");
  }

  // The values are the state's.
  EXPECT_EQ(s["version"], "1.0");
  EXPECT_EQ(s["threads"], 2);
  EXPECT_EQ(s["hashes_total"], 600000);
  EXPECT_EQ(s["per_thread"][1]["hashes_total"], 350000);
  EXPECT_EQ(s["shares"]["accepted"], 7);
  EXPECT_EQ(s["shares"]["rejected"], 3);
  EXPECT_EQ(s["shares"]["stale"], 1);
  EXPECT_EQ(s["shares"]["lost"], 1);
  EXPECT_EQ(s["shares"]["rejected_reasons"].size(), 2u);
  EXPECT_EQ(s["blocks"], 2);
  EXPECT_EQ(s["node"]["url"], "https://node-a.example");
  EXPECT_EQ(s["node"]["work"]["index"], 1234);
  EXPECT_EQ(s["node"]["work"]["difficulty"], 18);
  EXPECT_EQ(s["node"]["work"]["target"], "0100000000000000" + std::string(48, '0'));
  EXPECT_EQ(s["nodes"][0]["result"], "ok");
  EXPECT_EQ(s["nodes"][0]["request"], "work");
  EXPECT_EQ(s["nodes"][1]["result"], "not asked yet");
  EXPECT_TRUE(s["nodes"][1]["time"].is_null());
  EXPECT_EQ(s["paused"], true);
  EXPECT_EQ(s["pause_reasons"], json::array({"user"}));
}

TEST_F(ApiServerTest, BeforeAnyWorkTheSummarySaysSo) {
  start();
  const json s = json::parse(request(port, "GET", "/1/summary").body);
  EXPECT_TRUE(s["node"]["url"].is_null());
  EXPECT_TRUE(s["node"]["work"].is_null());
  EXPECT_TRUE(s["hashing"]["compiled_machine"].is_null()) << "no ROM yet";
  EXPECT_EQ(s["paused"], false);
}

// promtool reads the exposition from standard input; its exit status and
// what it says.
std::pair<int, std::string> promtool_check(const std::string& text) {
  char path[] = "/tmp/velquor-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp"};
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return {-1, "write"};
  const std::string command = std::string(VELQUOR_PROMTOOL) + " check metrics < " + path + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen"};
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  std::remove(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(ApiServerTest, MetricsPassPromtoolAndCarryTheState) {
  if (std::string(VELQUOR_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed (scripts/deps installs it)";
  set_busy_state(state);
  start();
  const api_test::Reply reply = request(port, "GET", "/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply.head;
  const auto [status, said] = promtool_check(reply.body);
  EXPECT_EQ(status, 0) << said << reply.body;
  EXPECT_EQ(said, "") << reply.body;

  const std::string& m = reply.body;
  for (const std::string line : {
           "# TYPE velquor_hashes_total counter\n",
           "velquor_hashes_total 600000\n",
           "# TYPE velquor_hashrate_hashes_per_second gauge\n",
           "velquor_hashrate_hashes_per_second{window=\"10s\"} ",
           "velquor_hashrate_hashes_per_second{window=\"60s\"} ",
           "velquor_hashrate_hashes_per_second{window=\"15m\"} ",
           "velquor_thread_hashes_total{thread=\"1\"} 350000\n",
           "velquor_thread_hashrate_hashes_per_second{thread=\"0\",window=\"10s\"} ",
           "velquor_shares_total{result=\"accepted\"} 7\n",
           "velquor_shares_total{result=\"rejected\"} 2\n",
           "velquor_shares_total{result=\"stale\"} 1\n",
           "velquor_shares_rejected_total{reason=\"bad \\\"hash\\\" \\\\ ??\"} 2\n",
           "velquor_blocks_total 2\n",
           "velquor_paused 1\n",
           "velquor_paused_reason{reason=\"user\"} 1\n",
           "velquor_work_index 1234\n",
       }) {
    EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
  }
  EXPECT_NE(m.find("velquor_build_info{version=\"1.0\",simd=\""), std::string::npos) << m;

  // Lost shares are one more result; the node failures carry no
  // credentials and only reasons of a fixed set.
  EXPECT_NE(m.find("velquor_shares_total{result=\"lost\"} 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("velquor_node_request_failures_total{node=\"https://node-b.example\",reason=\"timed out\"} 2\n"),
            std::string::npos) << m;
  EXPECT_NE(m.find("velquor_node_request_failures_total{node=\"https://node-a.example\",reason=\"other\"} 1\n"),
            std::string::npos) << m;
  EXPECT_NE(m.find("velquor_node_request_failures_total{node=\"https://node-c.example:8443\",reason=\"connection refused\"} 1\n"),
            std::string::npos) << m;
  EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  EXPECT_EQ(m.find("user:"), std::string::npos) << m;
  // The wallet's address once it is set; the kernel as it runs.
  EXPECT_NE(m.find("velquor_miner_info{version=\"1.0\",payout_address=\"\",kernel=\""), std::string::npos) << m;
  server->state().set_payout_address("VEL0123456789abcdef0123456789abcdef01234567");
  const std::string later = request(port, "GET", "/metrics").body;
  EXPECT_NE(later.find("velquor_miner_info{version=\"1.0\",payout_address=\"VEL0123456789abcdef0123456789abcdef01234567\","
                       "kernel=\"" + std::string(velquor_simd_path()) + "x"),
            std::string::npos) << later;
#ifdef __linux__
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_virtual_memory_bytes ",
                           "process_start_time_seconds ", "process_open_fds ", "process_max_fds "}) {
    EXPECT_NE(m.find(std::string("\n") + name), std::string::npos) << name << "\n" << m;
  }
#endif
}

// GET /health as a load balancer or a probe reads it, in each state a
// miner can be in; HEAD of it and of the metrics gives the same head
// without the body.
TEST_F(ApiServerTest, HealthSaysWhetherAnythingIsMined) {
  start();
  struct Case {
    const char* what;
    std::function<void(MiningState&)> set;
    int status;
    const char* state;
  };
  Work work;
  work.index = 7;
  work.previous_hash = "00ff";
  work.target = {0, 0, 0, uint64_t{1} << 56};
  const std::vector<Case> cases = {
      {"no work yet", [](MiningState&) {}, 503, "no_work"},
      {"paused by the user without work", [](MiningState& m) { m.pause = PAUSE_BY_USER; }, 200, "paused"},
      {"mining", [&](MiningState& m) { m.pause = 0; m.work.publish("https://node-a.example", work); }, 200, "mining"},
      {"no work that can be mined", [](MiningState& m) { m.pause = PAUSE_NO_WORK; }, 503, "no_work"},
      {"paused by the user and for want of work", [](MiningState& m) { m.pause = PAUSE_NO_WORK | PAUSE_BY_USER; },
       200, "paused"},
      {"paused on battery, as the user asked", [](MiningState& m) { m.pause = PAUSE_ON_BATTERY; }, 200, "paused"},
      {"back to mining", [](MiningState& m) { m.pause = 0; }, 200, "mining"},
  };
  for (const Case& c : cases) {
    c.set(state);
    const api_test::Reply get = request(port, "GET", "/health");
    EXPECT_EQ(get.status, c.status) << c.what << ": " << get.body;
    const json body = json::parse(get.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.what << ": " << get.body;
    EXPECT_EQ(body["status"], c.state) << c.what;
    EXPECT_TRUE(body["reason"].is_string() && !body["reason"].get<std::string>().empty()) << c.what;

    const api_test::Reply head = request(port, "HEAD", "/health");
    EXPECT_EQ(head.status, c.status) << c.what;
    EXPECT_EQ(head.body, "") << c.what;
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(get.body.size()) + "\r\n"), std::string::npos)
        << c.what << ": " << head.head;
  }

  const api_test::Reply metrics = request(port, "HEAD", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body, "");
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.head;
  const api_test::Reply post = request(port, "POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.head.find("Allow: GET, HEAD"), std::string::npos) << post.head;
}

// The failure counter's labels stay few whatever the nodes send or how
// many peers there are: reasons from a fixed set, a bounded number of
// nodes, and no count lost on the way.
TEST(NodeFailures, ReasonsAndSeriesAreBounded) {
  const std::vector<std::pair<std::string, std::string>> categories = {
      {"timed out", "timed out"},
      {"connection refused", "connection refused"},
      {"HTTP status 503", "HTTP status 503"},
      {"HTTP status 5030", "other"},
      {"HTTP status 50x", "other"},
      {"no work on offer", "no work on offer"},
      {"a node's own words", "other"},
      {"", "other"},
  };
  for (const auto& [reason, category] : categories) EXPECT_EQ(failure_category(reason), category) << reason;

  NodeReports reports;
  const size_t peers = NodeReports::FAILURE_SERIES_KEPT * 4;
  for (size_t i = 0; i < peers; ++i) {
    const std::string node = "https://peer-" + std::to_string(i) + ".example";
    reports.count_failure(node, "timed out");
    reports.count_failure(node, "its own reason " + std::to_string(i));
  }
  const std::vector<NodeFailureCount> failures = reports.failures();
  EXPECT_LE(failures.size(), NodeReports::FAILURE_SERIES_KEPT + 64);
  uint64_t total = 0;
  uint64_t under_other = 0;
  for (const NodeFailureCount& f : failures) {
    total += f.count;
    if (f.node == "other") under_other += f.count;
    EXPECT_TRUE(f.reason == "timed out" || f.reason == "other") << f.reason;
  }
  EXPECT_EQ(total, peers * 2);
  EXPECT_GT(under_other, 0u);

  // A failed work or status request is counted as it is reported.
  NodeReports one;
  one.problem({"https://node-a.example", NodeRequest::Work, "HTTP status 502"});
  const std::vector<NodeFailureCount> counted = one.failures();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].node, "https://node-a.example");
  EXPECT_EQ(counted[0].reason, "HTTP status 502");
  EXPECT_EQ(counted[0].count, 1u);
}

TEST_F(ApiServerTest, WithATokenEveryRequestNeedsIt) {
  set_busy_state(state);
  state.pause = 0;
  start("s3cret-Token_1");
  struct Endpoint {
    const char* method;
    const char* path;
    int with_token;
  } endpoints[] = {
      {"GET", "/1/summary", 200}, {"GET", "/metrics", 200}, {"POST", "/1/pause", 200},
      {"POST", "/1/resume", 200}, {"GET", "/nowhere", 404}, {"GET", "/health", 200},
      {"HEAD", "/health", 200}, {"HEAD", "/metrics", 200},
  };
  const std::string refused_headers[] = {
      "",
      bearer("s3cret-Token_2"),
      bearer("s3cret-Token_1x"),
      bearer(""),
      "Authorization: Basic czNjcmV0LVRva2VuXzE=\r\n",
      "Authorization: s3cret-Token_1\r\n",
  };
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(std::string(e.method) + " " + e.path);
    const uint32_t pause_before = state.pause.load();
    for (const std::string& header : refused_headers) {
      SCOPED_TRACE(header);
      const api_test::Reply r = request(port, e.method, e.path, header);
      EXPECT_EQ(r.status, 401) << r.head;
      EXPECT_NE(r.head.find("WWW-Authenticate: Bearer"), std::string::npos) << r.head;
      EXPECT_EQ(r.body.find("hashes_total"), std::string::npos);
      if (std::string(e.method) == "HEAD") {
        EXPECT_EQ(r.body, "") << "a refused HEAD has no body either";
      }
      EXPECT_EQ(state.pause.load(), pause_before) << "a refused control request changes nothing";
    }
    EXPECT_EQ(request(port, e.method, e.path, bearer("s3cret-Token_1")).status, e.with_token);
    EXPECT_EQ(request(port, e.method, e.path, "Authorization: bearer s3cret-Token_1\r\n").status, e.with_token)
        << "the scheme's name is not case-sensitive";
  }
  // Pause and resume went through with the token: the same bit as the p key.
  ASSERT_EQ(request(port, "POST", "/1/pause", bearer("s3cret-Token_1")).status, 200);
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER);
  // A web page that has the token may: it was given it.
  EXPECT_EQ(request(port, "POST", "/1/resume", bearer("s3cret-Token_1") + "Origin: https://x.example\r\n").status,
            200);
  EXPECT_EQ(state.pause.load(), 0u);
}

TEST_F(ApiServerTest, WithoutATokenLoopbackControlsButNoWebPage) {
  set_busy_state(state);
  state.pause = PAUSE_NO_WORK;
  start();
  api_test::Reply r = request(port, "POST", "/1/pause");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK | PAUSE_BY_USER);
  EXPECT_EQ(json::parse(r.body)["pause_reasons"], json::array({"user", "no_work"}));
  r = request(port, "POST", "/1/resume", "Origin: https://evil.example\r\n");
  EXPECT_EQ(r.status, 403) << "a page the user visits must not steer the miner";
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK | PAUSE_BY_USER);
  r = request(port, "POST", "/1/resume");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK) << "the API resumes only its own (the user's) pause";

  EXPECT_EQ(request(port, "GET", "/1/pause").status, 405);
  EXPECT_EQ(request(port, "POST", "/metrics").status, 405);
  EXPECT_EQ(request(port, "GET", "/1/summary?x=1").status, 200);
  EXPECT_EQ(request(port, "GET", "/nowhere").status, 404);
}

TEST(ApiSettings, RefusedSettings) {
  MiningState state;
  // A public address needs a token; with one it is served.
  try {
    open_api("0.0.0.0:0", "", "", state, 1);
    ADD_FAILURE() << "a public address without a token was accepted";
  } catch (const ApiRefused& e) {
    EXPECT_NE(std::string(e.what()).find("refusing to serve the API on 0.0.0.0, which is not a loopback address, "
                                         "without a token"),
              std::string::npos)
        << e.what();
  }
  setenv("VELQUOR_API_TEST_TOKEN", "tok-123", 1);
  EXPECT_NO_THROW(open_api("0.0.0.0:0", "VELQUOR_API_TEST_TOKEN", "", state, 1));
  EXPECT_NO_THROW(open_api("localhost:0", "", "", state, 1)) << "localhost is loopback";

  char dir_template[] = "/tmp/velquor-api-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string good = dir + "/good", open = dir + "/open", spaced = dir + "/spaced";
  std::ofstream(good) << "tok-from-file\n";
  std::ofstream(open) << "tok-from-file\n";
  std::ofstream(spaced) << "tok with spaces\n";
  chmod(good.c_str(), 0600);
  chmod(open.c_str(), 0644);
  chmod(spaced.c_str(), 0600);
  EXPECT_EQ(api_token_from_file(good), "tok-from-file");

  setenv("VELQUOR_API_TEST_EMPTY", "", 1);
  unsetenv("VELQUOR_API_TEST_UNSET");
  struct Case {
    std::string address, env, file, message;
  } cases[] = {
      {"0.0.0.0:0", "VELQUOR_API_TEST_UNSET", "", "the API token variable VELQUOR_API_TEST_UNSET is not set"},
      {"127.0.0.1:0", "VELQUOR_API_TEST_EMPTY", "", "the API token in VELQUOR_API_TEST_EMPTY is empty"},
      {"127.0.0.1:0", "", open,
       "cannot use the API token file " + open + ": it is readable by group or others (chmod 600 " + open + ")"},
      {"127.0.0.1:0", "", spaced,
       "the API token in " + spaced + " may hold only visible ASCII characters, no spaces"},
      {"127.0.0.1:0", "", dir + "/none", "cannot use the API token file " + dir + "/none: No such file or directory"},
      {"127.0.0.1:x", "", "", "invalid --api value (HOST:PORT, [IPV6]:PORT or PORT): 127.0.0.1:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      open_api(c.address, c.env, c.file, state, 1);
      ADD_FAILURE() << "accepted";
    } catch (const ApiRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  for (const std::string& f : {good, open, spaced}) std::remove(f.c_str());
  rmdir(dir.c_str());
}

TEST(ApiSettings, TokenComparison) {
  EXPECT_TRUE(api_token_matches("Bearer abc", "abc"));
  EXPECT_TRUE(api_token_matches("BEARER abc", "abc"));
  EXPECT_FALSE(api_token_matches("Bearer abd", "abc"));
  EXPECT_FALSE(api_token_matches("Bearer abc ", "abc"));
  EXPECT_FALSE(api_token_matches("Bearer ", ""));
  EXPECT_FALSE(api_token_matches("", ""));
  EXPECT_FALSE(api_token_matches("Bearerabc", "abc"));
}

// What a client can send is bounded: headers, bodies, time, and the number
// of connections that wait; after it all the API answers as before.
TEST_F(ApiServerTest, RequestsAreBoundedAndTheServerRecovers) {
  set_busy_state(state);
  start();
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"header over 8 KiB", "GET /1/summary HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body over 1 KiB", "POST /1/pause HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
      {"chunked body", "POST /1/pause HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad length", "POST /1/pause HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_test::send_raw(port, c.raw).status, c.status);
  }
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER);

  // A header that never ends: the server stops reading long before 64 MiB.
  {
    api_test::Connection c(port);
    ASSERT_TRUE(c.connected());
    c.send_text("GET /1/summary HTTP/1.1\r\nX-Fill: ");
    const std::string block(1 << 20, 'c');
    bool cut_off = false;
    for (int i = 0; i < 64 && !cut_off; ++i) cut_off = !c.send_text(block);
    EXPECT_TRUE(cut_off) << "64 MiB of header were taken in";
  }

  // A client that trickles its request is cut off at the time limit.
  {
    api_test::Connection c(port);
    ASSERT_TRUE(c.connected());
    const std::string text = "GET /1/summary HTTP/1.1\r\nX-Slow: ";
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    for (size_t i = 0; std::chrono::steady_clock::now() - start < 30s; ++i) {
      if (!c.send_text(std::string(1, i < text.size() ? text[i] : 'x'))) break;
      answer += c.read_all(200ms);
      if (!answer.empty()) break;
    }
    EXPECT_EQ(api_test::parse_reply(answer + c.read_all(2s)).status, 408) << answer;
  }

  // Connections that say nothing: a few wait, the rest are closed at once.
  {
    std::vector<std::unique_ptr<api_test::Connection>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<api_test::Connection>(port));
    for (int i = 0; i < 200 && server->dropped() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(server->dropped(), 0u) << "every idle connection was kept waiting";
  }
  // They are gone: the API answers again (once the ones being served time out).
  api_test::Reply r;
  for (int i = 0; i < 60 && r.status != 200; ++i) {
    r = request(port, "GET", "/1/summary");
    if (r.status != 200) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(r.status, 200);
}

// A request with exactly these header lines (each ending in "\r\n"): no
// Host unless one is among them.
api_test::Reply raw_request(int port, const std::string& method, const std::string& path, const std::string& lines,
                            const std::string& body = "") {
  return api_test::send_raw(port, method + " " + path + " HTTP/1.1\r\nConnection: close\r\n" + lines + "\r\n" + body);
}

// Without a token the name the client asked for must be a loopback one: a
// page whose name was rebound to 127.0.0.1 sends its own name as the Host.
TEST_F(ApiServerTest, WithoutATokenTheHostMustBeLoopback) {
  set_busy_state(state);
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host_line;  // "" for none
    bool served;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", true},  // the bound address, without its port
      {"Host: 127.0.0.1:" + p + "\r\n", true},  // and with it
      {"Host: localhost\r\n", true},
      {"Host: LocalHost:" + p + "\r\n", true},
      {"Host: 127.9.8.7:80\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::1]:" + p + "\r\n", true},
      {"Host: localhost:9000\r\n", true},  // a tunnel's port
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.evil.example:" + p + "\r\n", false},
      {"Host: 127.0.0.256\r\n", false},
      {"Host: 127.0.0\r\n", false},
      {"Host: 0.0.0.0:" + p + "\r\n", false},
      {"Host: [::2]:" + p + "\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: 127.0.0.1:x\r\n", false},
      {"Host: \r\n", false},
      {"", false},
  };
  struct Endpoint {
    const char* method;
    const char* path;
  } endpoints[] = {{"GET", "/1/summary"}, {"GET", "/metrics"}, {"POST", "/1/resume"}, {"POST", "/1/pause"},
                   {"GET", "/"}};
  for (const Case& c : cases) {
    for (const Endpoint& e : endpoints) {
      SCOPED_TRACE(c.host_line + e.method + " " + e.path);
      state.pause = PAUSE_NO_WORK;
      const std::string length = std::string(e.method) == "POST" ? "Content-Length: 0\r\n" : "";
      const api_test::Reply r = raw_request(port, e.method, e.path, c.host_line + length);
      EXPECT_EQ(r.status, c.served ? 200 : 403) << r.head;
      EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << r.head;
      if (!c.served) {
        EXPECT_EQ(r.body.find("hashes_total"), std::string::npos) << r.body;
        EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK) << "a refused request changes nothing";
      }
    }
  }
  // Two names are none.
  EXPECT_EQ(raw_request(port, "GET", "/1/summary", "Host: 127.0.0.1\r\nHost: evil.example\r\n").status, 400);
}

// The value of one header field of an answer's head, or "" when it is absent.
std::string header_value(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// The policy names each inline block by the SHA-256 of its bytes (the
// digests here come from the openssl command), and nothing else.
TEST(DashboardPolicy, HashesEachInlineBlockAndAllowsNothingElse) {
  const struct {
    std::string html;
    std::string script_src;
    std::string style_src;
  } cases[] = {
      {"<style>b{}</style><script>alert(1)</script>", "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
       "'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='"},
      {"<script>alert(1)</script><p></p><script></script>",
       "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
       "'none'"},
      // A script with attributes (src=...) is no inline block: not allowed.
      {"<script src=\"https://cdn.example/x.js\"></script>", "'none'", "'none'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(content_security_policy_for(c.html),
              "default-src 'none'; script-src " + c.script_src + "; style-src " + c.style_src +
                  "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
  }
  EXPECT_THROW(content_security_policy_for("<script>alert(1)"), std::runtime_error);
}

// GET / is the built-in page, whole, with a policy that allows its own
// inline script and style and requests to the API alone; the page names
// nothing to load from elsewhere.
TEST_F(ApiServerTest, TheDashboardIsOneSelfContainedPage) {
  start();
  const api_test::Reply r = request(port, "GET", "/");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(header_value(r.head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, std::string(embedded_dashboard_html()));
  EXPECT_EQ(header_value(r.head, "Content-Security-Policy"), content_security_policy_for(r.body));
  EXPECT_EQ(header_value(r.head, "X-Frame-Options"), "DENY") << "no other page may frame its buttons";
  EXPECT_EQ(header_value(r.head, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header_value(r.head, "Cache-Control"), "no-store");
  const std::string csp = header_value(r.head, "Content-Security-Policy");
  EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << csp;
  EXPECT_NE(csp.find("; style-src 'sha256-"), std::string::npos) << csp;

  // One inline script and one inline style, and no reference out of the page.
  const std::string& page = r.body;
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  EXPECT_NE(page.find("<script>"), std::string::npos);
  for (const char* outside : {"src=", "href=", "url(", "@import", "http:", "https:", "//cdn", " on", "<iframe",
                              "<form", "<link", "<img", "innerHTML", "eval("}) {
    if (std::string(outside) == " on") {
      // Inline handlers (onclick=...) would need 'unsafe-inline'.
      EXPECT_EQ(page.find(" onclick="), std::string::npos);
      EXPECT_EQ(page.find(" onload="), std::string::npos);
      continue;
    }
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(request(port, "POST", "/").status, 405);
  EXPECT_EQ(request(port, "GET", "/index.html").status, 404);
}

// The page carries nothing of the run: a browser gets it without the
// token, and everything it then asks for still needs the token.
TEST_F(ApiServerTest, WithATokenThePageAloneComesWithoutIt) {
  start("page-token-9");
  for (const std::string host : {"Host: 127.0.0.1\r\n", "Host: miner.lan:4048\r\n"}) {
    SCOPED_TRACE(host);
    const api_test::Reply page = raw_request(port, "GET", "/", host);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_EQ(page.body.find("hashes_total\":"), std::string::npos);
    EXPECT_EQ(raw_request(port, "GET", "/", host + bearer("wrong")).status, 200);
    EXPECT_EQ(raw_request(port, "GET", "/1/summary", host).status, 401);
    EXPECT_EQ(raw_request(port, "POST", "/1/pause", host + "Content-Length: 0\r\n").status, 401);
  }
  EXPECT_EQ(state.pause.load(), 0u);
}

// With the token any Host is served: the token is the guard, and a public
// address may be reached under any name.
TEST_F(ApiServerTest, WithATokenAnyHostIsServed) {
  start("host-token-7");
  for (const std::string host : {"Host: evil.example\r\n", "Host: miner.lan:4048\r\n", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(raw_request(port, "GET", "/1/summary", host + bearer("host-token-7")).status, 200);
    EXPECT_EQ(raw_request(port, "GET", "/1/summary", host).status, 401);
  }
}

// A control request from a page of another origin is refused without the
// token, whether the browser said so in Origin or in Sec-Fetch-Site.
TEST_F(ApiServerTest, WithoutATokenControlFromAnotherOriginIsRefused) {
  set_busy_state(state);
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string lines;
    bool served;
  } cases[] = {
      {"", true},
      {"Origin: http://127.0.0.1:" + p + "\r\n", true},
      {"Origin: http://localhost:" + p + "\r\n", true},
      {"Sec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site: none\r\n", true},
      {"Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: http://evil.example:" + p + "\r\n", false},
      {"Origin: http://127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1) + "\r\n", false},
      {"Origin: https://127.0.0.1:" + p + "\r\n", false},
      {"Origin: http://127.0.0.1\r\n", false},
      {"Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site: Cross-Site\r\n", false},
      {"Origin: https://evil.example\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    state.pause = 0;
    const api_test::Reply r = request(port, "POST", "/1/pause", c.lines);
    EXPECT_EQ(r.status, c.served ? 200 : 403) << r.head;
    EXPECT_EQ(state.pause.load(), c.served ? PAUSE_BY_USER : 0u);
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << r.head;
    // Reading is no control: a page cannot read the answer anyway.
    EXPECT_EQ(request(port, "GET", "/1/summary", c.lines).status, 200);
  }
  // A preflight finds no permission.
  const api_test::Reply preflight = request(
      port, "OPTIONS", "/1/pause", "Origin: https://evil.example\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_NE(preflight.status / 100, 2) << preflight.head;
  EXPECT_EQ(preflight.head.find("Access-Control-"), std::string::npos) << preflight.head;
}

// One length, in digits, and never together with Transfer-Encoding: else
// a proxy and the API could each see a different request.
TEST_F(ApiServerTest, OneContentLengthOrNone) {
  set_busy_state(state);
  state.pause = 0;
  start();
  struct Case {
    std::string lines;
    std::string body;
    int status;
  } cases[] = {
      {"Content-Length: 5\r\n", "hello", 200},
      {"Content-Length:  5 \r\n", "hello", 200},
      {"Content-Length: 0\r\nContent-Length: 5\r\n", "hello", 400},
      {"Content-Length: 5\r\nContent-Length: 0\r\n", "hello", 400},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", "", 400},
      {"Content-Length: 5, 5\r\n", "hello", 400},
      {"Content-Length: +5\r\n", "hello", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "hello", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    state.pause = 0;
    const api_test::Reply r = raw_request(port, "POST", "/1/pause", "Host: 127.0.0.1\r\n" + c.lines, c.body);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(state.pause.load(), c.status == 200 ? PAUSE_BY_USER : 0u);
  }
}

// Clients that never send a token, connecting again and again and sending
// nothing, a byte at a time, or a whole head without the token and then
// nothing more, hold no place an authorized scrape needs.
TEST_F(ApiServerTest, SlowClientsLeaveAuthorizedScrapesServed) {
  set_busy_state(state);
  start("scrape-token-3");
  constexpr int kSlowClients = 24;
  std::atomic<bool> running{true};
  std::atomic<int> connections{0};
  std::vector<std::thread> slow;
  for (int k = 0; k < kSlowClients; ++k) {
    slow.emplace_back([&, k] {
      const std::string trickle = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (int round = 0; round < 100 && running.load(); ++round) {
        api_test::Connection c(port);
        connections.fetch_add(1);
        if (k % 3 == 2) c.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Held for longer than a head may take, then again.
        for (int tick = 0; tick < 15 && running.load(); ++tick) {
          if (k % 3 == 1 && !c.send_text(std::string(1, trickle[tick % trickle.size()]))) break;
          std::this_thread::sleep_for(100ms);
        }
      }
    });
  }
  for (int i = 0; i < 100 && connections.load() < kSlowClients; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);

  for (int i = 0; i < 12; ++i) {
    const char* path = i % 2 == 0 ? "/metrics" : "/1/summary";
    SCOPED_TRACE(std::string(path) + " scrape " + std::to_string(i));
    const auto begun = std::chrono::steady_clock::now();
    const api_test::Reply r = request(port, "GET", path, bearer("scrape-token-3"));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_LT(took, 2s) << "served in " << std::chrono::duration<double>(took).count() << " s";
    std::this_thread::sleep_for(250ms);
  }
  running = false;
  for (std::thread& t : slow) t.join();
  EXPECT_GT(connections.load(), kSlowClients) << "the slow clients came back while the scrapes ran";
}

}  // namespace
