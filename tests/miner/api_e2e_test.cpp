// The real velquor-miner's monitoring API against the real velquor-testnode:
// scraped by a real Prometheus whose answers must match the miner's own
// summary, guarded by its token, refused on a public address without one,
// and still mining through a flood of hostile connections.
#include "tests/miner/api_client.h"
#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;
using nlohmann::json;
using api_test::bearer;
using api_test::request;

const char kPassword[] = "api pass 9";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

int port_of(const std::string& url) {
  const size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// The port of the miner's "API: http://127.0.0.1:PORT/" line.
int api_port(const std::string& out) {
  const size_t at = out.find("API: http://127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + std::strlen("API: http://127.0.0.1:"));
}

json summary(int port, const std::string& headers = "") {
  const api_test::Reply r = request(port, "GET", "/1/summary", headers);
  if (r.status != 200) return json();
  return json::parse(r.body, nullptr, false);
}

// The address of the miner's "Wallet: NAME  |  address: VEL..." line.
std::string wallet_address(const std::string& out) {
  const std::string marker = "|  address: ";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return {};
  return out.substr(at + marker.size(), 43);
}

long rss_kib(pid_t pid) { return status_kib("VmRSS", long{pid}); }

class ApiE2e : public testing::Test {
 protected:
  void SetUp() override { create_wallet(dir.path(), "api", kPassword); }

  Child::Options miner(const std::vector<std::string>& more) const {
    Child::Options o;
    o.argv = {VELQUOR_MINER_EXE, "--wallet",  "api", "--wallet-dir", dir.path(), "--wallet-password-env",
              "VELQUOR_API_PASSWORD", "--output", "log"};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env_set["VELQUOR_API_PASSWORD"] = kPassword;
    return o;
  }

  // Waits for the API line and the first counted hashes; the API's port.
  int wait_mining(Child& m, const std::string& headers = "") {
    if (!m.wait_for([](const std::string& out) { return api_port(out) != 0; }, kLong)) return 0;
    const int port = api_port(m.out());
    for (auto until = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < until;) {
      const json s = summary(port, headers);
      if (s.is_object() && s["hashes_total"].get<uint64_t>() > 0) return port;
      std::this_thread::sleep_for(200ms);
    }
    return 0;
  }

  TempDir dir;
};

std::string url_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The instant vector Prometheus gives for the query (empty on any failure).
json prometheus_query(int port, const std::string& query) {
  const api_test::Reply r = request(port, "GET", "/api/v1/query?query=" + url_encoded(query));
  const json answer = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !answer.is_object() || answer.value("status", "") != "success") return json::array();
  return answer["data"]["result"];
}

bool prometheus_accepts(int port, const std::string& query) {
  const api_test::Reply r = request(port, "GET", "/api/v1/query?query=" + url_encoded(query));
  const json answer = json::parse(r.body, nullptr, false);
  return r.status == 200 && answer.is_object() && answer.value("status", "") == "success";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The single value of a query with one series; -1 when there is none.
double prometheus_value(int port, const std::string& query) {
  const json result = prometheus_query(port, query);
  if (!result.is_array() || result.size() != 1) return -1;
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST_F(ApiE2e, PrometheusScrapesTheMinerAndAgreesWithItsSummary) {
  if (std::string(VELQUOR_PROMETHEUS).empty()) GTEST_SKIP() << "prometheus is not installed (scripts/deps installs it)";
  TestNode node({"--http-port", "0", "--target", "2^244"});
  Child m(miner({"--nodes", node.http_url(), "--threads", "1", "--api", "127.0.0.1:0"}));
  const int port = wait_mining(m);
  ASSERT_NE(port, 0) << m.out() << m.err();

  // Prometheus on a port that was just free, its data in the test's directory.
  const int prom_port = port_of(closed_port_url());
  const std::string config = dir.path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        << "scrape_configs:\n  - job_name: velquor\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << port << "']\n";
  Child::Options p;
  p.argv = {VELQUOR_PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"};
  Child prometheus(p);

  // Two scrapes, then enough of them for a 10 s rate.
  const auto scrapes = [&] { return prometheus_value(prom_port, "count_over_time(velquor_hashes_total[5m])"); };
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (scrapes() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(500ms);
  ASSERT_GE(scrapes(), 2) << prometheus.err();
  EXPECT_EQ(prometheus_value(prom_port, "up{job=\"velquor\"}"), 1.0);
  while (scrapes() < 13 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(500ms);

  // The rate Prometheus computes over the last 10 s and the miner's own 10 s
  // window cover nearly the same seconds; the counter moves in steps (the
  // workers add their counts about once a second), hence the margin.
  const double scraped_rate = prometheus_value(prom_port, "rate(velquor_hashes_total[10s])");
  const json now = summary(port);
  ASSERT_TRUE(now.is_object());
  const double own_rate = now["hashrate"]["10s"].get<double>();
  std::printf("hash rate: Prometheus rate() %.0f H/s, the miner's 10 s window %.0f H/s\n", scraped_rate, own_rate);
  EXPECT_GT(own_rate, 0);
  EXPECT_GT(scraped_rate, own_rate * 0.5);
  EXPECT_LT(scraped_rate, own_rate * 2.0);
  const double per_thread = prometheus_value(prom_port, "rate(velquor_thread_hashes_total{thread=\"0\"}[10s])");
  EXPECT_GT(per_thread, scraped_rate * 0.5) << "one thread does all the hashing";

  // Healthy while it mines; the info metric names the wallet's address and
  // the kernel, and the process metrics come with it.
  const api_test::Reply healthy = request(port, "GET", "/health");
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(json::parse(healthy.body, nullptr, false)["status"], "mining") << healthy.body;
  const std::string address = wallet_address(m.out());
  ASSERT_EQ(address.size(), 43u) << m.out();
  const json info = prometheus_query(prom_port, "velquor_miner_info{version=\"1.0\",payout_address=\"" + address + "\"}");
  ASSERT_EQ(info.size(), 1u) << info.dump();
  EXPECT_EQ(info[0]["metric"]["kernel"].get<std::string>().rfind(now["hashing"]["simd"].get<std::string>() + "x", 0), 0u)
      << info.dump();
  const double started = prometheus_value(prom_port, "process_start_time_seconds");
  EXPECT_GT(started, static_cast<double>(std::time(nullptr)) - 600);
  EXPECT_LE(started, static_cast<double>(std::time(nullptr)));
  EXPECT_GT(prometheus_value(prom_port, "process_cpu_seconds_total"), 0.0);
  EXPECT_GT(prometheus_value(prom_port, "process_resident_memory_bytes"), 32.0 * 1024 * 1024) << "the ROM is resident";

  // Paused, the counters stand still: the next scrapes must show exactly
  // what the summary says.
  ASSERT_EQ(request(port, "POST", "/1/pause").status, 200);
  const api_test::Reply paused = request(port, "GET", "/health");
  EXPECT_EQ(paused.status, 200) << "paused by the user is healthy: " << paused.body;
  EXPECT_EQ(json::parse(paused.body, nullptr, false)["status"], "paused") << paused.body;
  json frozen;
  for (json last; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1500ms)) {
    const json s = summary(port);
    if (last.is_object() && s["hashes_total"] == last["hashes_total"] && s["shares"] == last["shares"]) {
      frozen = s;
      break;
    }
    last = s;
  }
  ASSERT_TRUE(frozen.is_object()) << "the counters kept moving while paused";
  const double hashes = static_cast<double>(frozen["hashes_total"].get<uint64_t>());
  while (prometheus_value(prom_port, "velquor_hashes_total") != hashes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(prometheus_value(prom_port, "velquor_hashes_total"), hashes);
  const json& shares = frozen["shares"];
  const double accepted = static_cast<double>(shares["accepted"].get<uint64_t>());
  const double stale = static_cast<double>(shares["stale"].get<uint64_t>());
  const double rejected = static_cast<double>(shares["rejected"].get<uint64_t>()) - stale;
  const double lost = static_cast<double>(shares["lost"].get<uint64_t>());
  std::printf("shares: %.0f accepted, %.0f rejected, %.0f stale, %.0f lost\n", accepted, rejected, stale, lost);
  EXPECT_EQ(prometheus_value(prom_port, "velquor_shares_total{result=\"accepted\"}"), accepted);
  EXPECT_EQ(prometheus_value(prom_port, "velquor_shares_total{result=\"rejected\"}"), rejected);
  EXPECT_EQ(prometheus_value(prom_port, "velquor_shares_total{result=\"stale\"}"), stale);
  EXPECT_EQ(prometheus_value(prom_port, "velquor_shares_total{result=\"lost\"}"), lost);
  EXPECT_EQ(prometheus_value(prom_port, "sum(velquor_shares_total)"), accepted + rejected + stale + lost);
  EXPECT_EQ(prometheus_value(prom_port, "velquor_paused"), 1.0);
  EXPECT_EQ(prometheus_query(prom_port, "velquor_build_info{version=\"1.0\"}").size(), 1u);
  // The shipped dashboard's queries are ones this Prometheus takes, and the
  // per-machine and per-thread panels find the miner.
  std::ifstream dashboard_file(std::string(VELQUOR_SOURCE_DIR) + "/contrib/grafana/velquor-miner.json");
  const json dashboard = json::parse(dashboard_file, nullptr, false);
  ASSERT_TRUE(dashboard.is_object());
  size_t queries = 0;
  for (const json& panel : dashboard["panels"]) {
    for (const json& target : panel["targets"]) {
      const std::string query =
          replaced(replaced(target["expr"].get<std::string>(), "$instance", ".*"), "$job", ".*");
      EXPECT_TRUE(prometheus_accepts(prom_port, query)) << panel["title"] << ": " << query;
      ++queries;
    }
  }
  EXPECT_GT(queries, 5u);
  EXPECT_EQ(prometheus_query(prom_port, "sum by (instance) (velquor_hashrate_hashes_per_second{window=\"60s\"})").size(),
            1u);
  EXPECT_EQ(prometheus_query(prom_port, "velquor_thread_hashrate_hashes_per_second{window=\"60s\"}").size(), 1u);

  const json stats = node.stats();
  EXPECT_EQ(stats["valid"].get<double>(), accepted + static_cast<double>(frozen["blocks"].get<uint64_t>()))
      << stats.dump();
}

// The shipped scrape configuration is one Prometheus reads (its token file
// is the user's to make, so only the syntax is checked).
TEST(ApiContrib, TheScrapeConfigurationIsValid) {
  if (std::string(VELQUOR_PROMTOOL).empty()) GTEST_SKIP() << "promtool is not installed (scripts/deps installs it)";
  const std::string command = std::string(VELQUOR_PROMTOOL) + " check config --syntax-only " + VELQUOR_SOURCE_DIR +
                              "/contrib/prometheus/prometheus.yml 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  EXPECT_EQ(pclose(pipe), 0) << said;
}

// The dashboard asks for its data source on import (DS_PROMETHEUS) and
// every panel, query and variable uses the one picked.
TEST(ApiContrib, TheDashboardUsesItsDataSourceInput) {
  std::ifstream file(std::string(VELQUOR_SOURCE_DIR) + "/contrib/grafana/velquor-miner.json");
  const json dashboard = json::parse(file, nullptr, false);
  ASSERT_TRUE(dashboard.is_object());
  ASSERT_EQ(dashboard["__inputs"].size(), 1u);
  EXPECT_EQ(dashboard["__inputs"][0]["name"], "DS_PROMETHEUS");
  const json bound = {{"type", "prometheus"}, {"uid", "${DS_PROMETHEUS}"}};
  for (const json& panel : dashboard["panels"]) {
    EXPECT_EQ(panel["datasource"], bound) << panel["title"];
    for (const json& target : panel["targets"]) EXPECT_EQ(target["datasource"], bound) << panel["title"];
  }
  for (const json& variable : dashboard["templating"]["list"]) {
    if (variable["type"] == "query") {
      EXPECT_EQ(variable["datasource"], bound) << variable["name"];
    }
  }
}

// With no node that hands out work, the running miner's /health says so.
TEST_F(ApiE2e, HealthIs503WithoutWork) {
  const std::string closed = closed_port_url();
  Child m(miner({"--api", "127.0.0.1:0", "--nodes", closed, "--threads", "1"}));
  ASSERT_TRUE(m.wait_for([](const std::string& out) { return api_port(out) != 0; }, kLong)) << m.out() << m.err();
  const int port = api_port(m.out());
  const api_test::Reply health = request(port, "GET", "/health");
  EXPECT_EQ(health.status, 503) << health.body;
  const json body = json::parse(health.body, nullptr, false);
  EXPECT_EQ(body["status"], "no_work") << health.body;
  EXPECT_EQ(request(port, "HEAD", "/health").status, 503);
  // The node's failures are counted by node and reason meanwhile.
  for (auto until = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    if (request(port, "GET", "/metrics").body.find("velquor_node_request_failures_total{node=\"" + closed +
                                                   "\",reason=\"connection refused\"} ") != std::string::npos) {
      break;
    }
  }
  const std::string metrics = request(port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("velquor_node_request_failures_total{node=\"" + closed +
                         "\",reason=\"connection refused\"} "),
            std::string::npos)
      << metrics;
}

TEST_F(ApiE2e, APublicAddressWithoutATokenIsRefused) {
  Child m(miner({"--api", "0.0.0.0:0", "--nodes", closed_port_url()}));
  ASSERT_EQ(m.wait_exit(kLong), 2) << m.out() << m.err();
  EXPECT_EQ(test_support::without_stamps(m.err()),
            "refusing to serve the API on 0.0.0.0, which is not a loopback address, without a token: give "
            "--api-token-env VAR or --api-token-file PATH\n");
  EXPECT_EQ(m.out().find("Wallet:"), std::string::npos) << "stopped before the wallet";

  Child lone(miner({"--api-token-env", "X"}));
  ASSERT_EQ(lone.wait_exit(kLong), 2);
  EXPECT_NE(lone.err().find("--api-token-env and --api-token-file need --api\n"), std::string::npos) << lone.err();
}

TEST_F(ApiE2e, TheTokenGuardsTheRunningMiner) {
  TestNode node({"--http-port", "0", "--target", "2^244"});
  Child::Options o = miner({"--nodes", node.http_url(), "--threads", "1", "--api", "127.0.0.1:0", "--api-token-env",
                            "VELQUOR_API_TOKEN"});
  o.env_set["VELQUOR_API_TOKEN"] = "e2e-token-4b1d";
  Child m(o);
  const std::string good = bearer("e2e-token-4b1d");
  const int port = wait_mining(m, good);
  ASSERT_NE(port, 0) << m.out() << m.err();

  for (const char* path : {"/1/summary", "/metrics"}) EXPECT_EQ(request(port, "GET", path).status, 401) << path;
  EXPECT_EQ(request(port, "POST", "/1/pause").status, 401);
  EXPECT_EQ(request(port, "POST", "/1/pause", bearer("e2e-token-4b1e")).status, 401);
  EXPECT_EQ(summary(port, good)["paused"], false) << "refused: still mining";

  const api_test::Reply paused = request(port, "POST", "/1/pause", good);
  ASSERT_EQ(paused.status, 200);
  EXPECT_EQ(json::parse(paused.body)["pause_reasons"], json::array({"user"}));
  // A log has no keys: the way back it names is the API's alone.
  EXPECT_TRUE(m.wait_for_text("  paused (API) -- POST /1/resume to resume\n", kLong)) << m.out();
  EXPECT_EQ(m.out().find("press r"), std::string::npos) << m.out();
  ASSERT_EQ(request(port, "POST", "/1/resume", good).status, 200);
  EXPECT_TRUE(m.wait_for_text("  resumed (API)\n", kLong)) << m.out();
  EXPECT_EQ(summary(port, good)["paused"], false);

  // Nothing of the wallet is shown: not its directory, not its password.
  const std::string body = request(port, "GET", "/1/summary", good).body + request(port, "GET", "/metrics", good).body;
  EXPECT_EQ(body.find(dir.path()), std::string::npos);
  EXPECT_EQ(body.find(kPassword), std::string::npos);
}

// A page whose name was rebound to 127.0.0.1 reaches the token-less miner
// under its own name, and a cross-site form posts without an Origin: the
// running miner answers neither and goes on mining.
TEST_F(ApiE2e, AWebPageCannotReadOrSteerTheTokenlessMiner) {
  TestNode node({"--http-port", "0", "--target", "2^240"});
  Child m(miner({"--nodes", node.http_url(), "--threads", "1", "--api", "127.0.0.1:0"}));
  const int port = wait_mining(m);
  ASSERT_NE(port, 0) << m.out() << m.err();
  const std::string foreign = "Host: evil.example:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const char* path : {"/1/summary", "/metrics"}) {
    SCOPED_TRACE(path);
    const api_test::Reply r = api_test::send_raw(port, std::string("GET ") + path + " HTTP/1.1\r\n" + foreign + "\r\n");
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.body.find("velquor_"), std::string::npos);
  }
  EXPECT_EQ(request(port, "POST", "/1/pause", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  EXPECT_EQ(request(port, "POST", "/1/pause", "Origin: null\r\n").status, 403);
  EXPECT_EQ(summary(port)["paused"], false);
  EXPECT_EQ(m.out().find("paused (API)"), std::string::npos) << m.out();
}

// Hostile clients by the hundred: idle connections, endless headers, bodies
// too large. The miner goes on mining and answers once they are gone. The
// rate during the flood is printed, not asserted: it depends on the machine.
TEST_F(ApiE2e, AFloodLeavesTheMinerMining) {
  TestNode node({"--http-port", "0", "--target", "2^240"});
  Child m(miner({"--nodes", node.http_url(), "--threads", "2", "--api", "127.0.0.1:0"}));
  const int port = wait_mining(m);
  ASSERT_NE(port, 0) << m.out() << m.err();

  const auto hashes = [&] {
    const json s = summary(port);
    return s.is_object() ? s["hashes_total"].get<uint64_t>() : 0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t h0 = hashes();
  std::this_thread::sleep_for(4s);
  const auto t1 = std::chrono::steady_clock::now();
  const uint64_t h1 = hashes();
  const long rss_before = rss_kib(m.pid());

  std::atomic<bool> flooding{true};
  std::atomic<long> requests_sent{0};
  std::vector<std::thread> flood;
  for (int k = 0; k < 4; ++k) {
    flood.emplace_back([&, k] {
      std::vector<std::unique_ptr<api_test::Connection>> idle;
      while (flooding.load()) {
        if (k == 0) {
          // Connections that say nothing, a few hundred held at once.
          idle.push_back(std::make_unique<api_test::Connection>(port));
          if (idle.size() > 300) idle.erase(idle.begin());
        } else {
          api_test::Connection c(port);
          if (k == 1) {
            c.send_text("GET /1/summary HTTP/1.1\r\nX-Fill: " + std::string(256 * 1024, 'f'));
          } else if (k == 2) {
            c.send_text("POST /1/pause HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n" + std::string(64 * 1024, 'b'));
          } else {
            c.send_text("GET /metrics HTTP/1.1\r\n\r\n");
            c.read_all(1s);
          }
        }
        requests_sent.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(6s);
  const long rss_during = rss_kib(m.pid());
  flooding = false;
  for (std::thread& t : flood) t.join();
  const auto t2 = std::chrono::steady_clock::now();

  // Answers again once the flood's connections have timed out.
  json after;
  for (auto until = std::chrono::steady_clock::now() + 60s; !after.is_object() && std::chrono::steady_clock::now() < until;) {
    after = summary(port);
    if (!after.is_object()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(after.is_object()) << "the API did not recover";
  const auto t3 = std::chrono::steady_clock::now();
  const uint64_t h3 = after["hashes_total"].get<uint64_t>();
  EXPECT_GT(h3, h1) << "the miner went on mining";
  EXPECT_EQ(after["paused"], false) << "no flooded request got through";
  EXPECT_TRUE(m.err().empty()) << m.err();

  const auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("flood: %ld connections; hash rate before %.0f H/s, during and after %.0f H/s; RSS %ld -> %ld KiB\n",
              requests_sent.load(), static_cast<double>(h1 - h0) / secs(t0, t1),
              static_cast<double>(h3 - h1) / secs(t1, t3), rss_before, rss_during);
  (void)t2;
  // Memory under attack is bounded: a handful of requests of at most 9 KiB.
  // (AddressSanitizer keeps freed memory in quarantine, so its miner grows
  // with every request served; the bound holds for the other builds.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_during - rss_before, 64 * 1024) << "KiB";
#endif
}

}  // namespace

namespace {

// A node URL's password is the user's secret: the console and the API show
// the URL with "***" in its place, and the node still gets the credentials.
TEST_F(ApiE2e, ANodeUrlsPasswordIsNeitherShownNorServed) {
  TestNode node({"--http-port", "0", "--target", "2^250"});
  const std::string with_secret =
      "http://alice:S3cretNodePw@" + node.http_url().substr(std::string("http://").size());
  Child m(miner({"--nodes", with_secret, "--threads", "1", "--api", "127.0.0.1:0"}));
  const int port = wait_mining(m);
  ASSERT_NE(port, 0) << m.out() << m.err();
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return node.stats().at("valid").get<int>() >= 1; }, kLong))
      << "mined through the URL with credentials: " << m.out();
  const json s = summary(port);
  ASSERT_TRUE(s.is_object());
  const std::string shown = "http://alice:***@" + node.http_url().substr(std::string("http://").size());
  EXPECT_EQ(s["node"]["url"], shown);
  const std::string served = s.dump() + request(port, "GET", "/metrics", "").body;
  EXPECT_EQ(served.find("S3cretNodePw"), std::string::npos);
  EXPECT_EQ(m.out().find("S3cretNodePw"), std::string::npos) << m.out();
  EXPECT_EQ(m.err().find("S3cretNodePw"), std::string::npos) << m.err();
  EXPECT_NE(m.out().find(shown), std::string::npos) << m.out();
}

}  // namespace
