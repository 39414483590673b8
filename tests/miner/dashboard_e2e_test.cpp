// The API's dashboard page in a real browser: headless Chromium, driven over
// its DevTools pipe by tests/miner/dashboard_driver.js, opens the page of a
// real velquor-miner that mines against a real velquor-testnode, and the
// figures it shows are checked against the miner's own /1/summary; its
// buttons pause and resume the miner, with the token typed in when the API
// has one. The browser enforces the page's Content-Security-Policy, so a
// wrong hash of its script would show no figures at all.
#include "tests/miner/api_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace test_support;
using nlohmann::json;

const char kPassword[] = "dashboard 5";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

// The first executable of the name in PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

int api_port(const std::string& out) {
  const size_t at = out.find("API: http://127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + std::strlen("API: http://127.0.0.1:"));
}

json summary(int port, const std::string& headers = "") {
  const api_test::Reply r = api_test::request(port, "GET", "/1/summary", headers);
  return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

// "123 kH/s" in hashes per second; -1 when it is no rate.
double shown_rate(const std::string& text) {
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(text.c_str(), "%lf %7s", &value, unit) != 2) return -1;
  const std::string u = unit;
  if (u == "H/s") return value;
  if (u == "kH/s") return value * 1e3;
  if (u == "MH/s") return value * 1e6;
  return -1;
}

class Dashboard : public testing::Test {
 protected:
  void SetUp() override {
    chromium = on_path("chromium");
    node_js = on_path("node");
    if (chromium.empty() || node_js.empty()) {
      // scripts/test installs both (scripts/deps) and says they are required.
      if (std::getenv("VELQUOR_REQUIRE_CHROMIUM") != nullptr) {
        FAIL() << "chromium or node is not on PATH, and VELQUOR_REQUIRE_CHROMIUM is set";
      }
      GTEST_SKIP() << "chromium or node is not on PATH (scripts/deps installs them)";
    }
    create_wallet(dir.path(), "dash", kPassword);
  }

  Child::Options miner(const std::vector<std::string>& more) const {
    Child::Options o;
    o.argv = {VELQUOR_MINER_EXE, "--wallet", "dash", "--wallet-dir", dir.path(), "--wallet-password-env",
              "VELQUOR_DASH_PASSWORD", "--output", "log", "--api", "127.0.0.1:0"};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env_set["VELQUOR_DASH_PASSWORD"] = kPassword;
    return o;
  }

  // Waits until the summary has a rate and `points` points of the curve; the API's port.
  int wait_for_curve(Child& m, size_t points, const std::string& headers = "") {
    if (!m.wait_for([](const std::string& out) { return api_port(out) != 0; }, kLong)) return 0;
    const int port = api_port(m.out());
    for (auto until = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < until;) {
      const json s = summary(port, headers);
      if (s.is_object() && s["hashrate"]["10s"].get<double>() > 0 && s["hashrate_history"]["rates"].size() >= points) {
        return port;
      }
      std::this_thread::sleep_for(500ms);
    }
    return 0;
  }

  // What the page showed, as the driver saw it.
  json drive(int port, const std::vector<std::string>& options) {
    TempDir profile;  // a fresh browser profile for each run
    Child::Options o;
    o.argv = {node_js, VELQUOR_DASHBOARD_DRIVER, chromium, profile.path(), "http://127.0.0.1:" + std::to_string(port) + "/"};
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    const ProcessResult r = run_process(o, 300s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const json seen = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(seen.is_object()) << r.out << r.err;
    EXPECT_FALSE(seen.contains("error")) << seen.dump(1);
    return seen.is_object() ? seen : json::object();
  }

  TempDir dir;
  std::string chromium, node_js;
};

TEST_F(Dashboard, ShowsTheMinersFiguresAndItsButtonsPauseAndResume) {
  TestNode node({"--http-port", "0", "--target", "2^244"});
  Child m(miner({"--nodes", node.http_url(), "--threads", "2"}));
  const int port = wait_for_curve(m, 2);
  ASSERT_NE(port, 0) << m.out() << m.err();

  const json before = summary(port);
  const json seen = drive(port, {"--min-points", "2", "--press"});
  const json after = summary(port);
  ASSERT_TRUE(before.is_object() && after.is_object());
  ASSERT_FALSE(seen.contains("error"));

  EXPECT_EQ(seen["console_errors"], json::array()) << "the policy refused nothing the page does";
  EXPECT_EQ(seen["version"], "1.0");
  EXPECT_EQ(seen["node"], node.http_url());
  EXPECT_EQ(seen["work"], "block 1, difficulty 1");
  // Live figures: a rate of the same order as the miner's own, counts
  // between the summaries taken before and after the page read them.
  const double rate = shown_rate(seen["rate"]);
  const double low = std::min(before["hashrate"]["10s"].get<double>(), after["hashrate"]["10s"].get<double>());
  const double high = std::max(before["hashrate"]["10s"].get<double>(), after["hashrate"]["10s"].get<double>());
  EXPECT_GT(rate, 0) << seen["rate"];
  EXPECT_GE(rate, low / 3) << seen["rate"] << " against " << before["hashrate"] << after["hashrate"];
  EXPECT_LE(rate, high * 3) << seen["rate"] << " against " << before["hashrate"] << after["hashrate"];
  const long accepted = std::stol(seen["accepted"].get<std::string>());
  EXPECT_GE(accepted, before["shares"]["accepted"].get<long>());
  EXPECT_LE(accepted, after["shares"]["accepted"].get<long>());
  EXPECT_EQ(seen["rejected"], "0");
  EXPECT_GE(seen["points"].size(), 2u);

  ASSERT_EQ(seen["threads"].size(), 2u) << seen["threads"];
  for (size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    const json& row = seen["threads"][t];
    EXPECT_EQ(row[0], std::to_string(t));
    EXPECT_GT(shown_rate(row[1]), 0) << row;
    const long hashes = std::stol(row[3].get<std::string>());
    EXPECT_GE(hashes, before["per_thread"][t]["hashes_total"].get<long>());
    EXPECT_LE(hashes, after["per_thread"][t]["hashes_total"].get<long>());
  }
  ASSERT_EQ(seen["nodes"].size(), 1u);
  EXPECT_EQ(seen["nodes"][0][0], node.http_url());

  // The buttons: the miner paused (its own console says so) and resumed.
  EXPECT_EQ(seen["after_pause"]["state"], "paused");
  EXPECT_EQ(seen["after_pause"]["reasons"], "why: by the user");
  EXPECT_EQ(seen["after_pause"]["polled"], "paused");
  EXPECT_EQ(seen["after_pause"]["message"], "");
  EXPECT_EQ(seen["after_resume"]["state"], "mining");
  EXPECT_TRUE(m.wait_for_text("paused (API)", 20s)) << m.out();
  EXPECT_TRUE(m.wait_for_text("resumed (API)", 20s)) << m.out();
  EXPECT_EQ(after["paused"], false);

  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

// With a token the page asks for it, says when it is wrong, keeps it out of
// the field once used, and sends it with every request, its buttons' too.
TEST_F(Dashboard, AsksForTheTokenAndSendsIt) {
  TestNode node({"--http-port", "0", "--target", "2^244"});
  Child::Options o = miner({"--nodes", node.http_url(), "--threads", "1", "--api-token-env", "VELQUOR_DASH_TOKEN"});
  o.env_set["VELQUOR_DASH_TOKEN"] = "dash-token-77";
  Child m(o);
  const int port = wait_for_curve(m, 0, api_test::bearer("dash-token-77"));
  ASSERT_NE(port, 0) << m.out() << m.err();

  const json seen = drive(port, {"--token", "dash-token-77", "--wrong-token", "dash-token-78", "--press"});
  ASSERT_FALSE(seen.contains("error"));
  EXPECT_EQ(seen["asked_for_token"], "the API needs its token");
  EXPECT_EQ(seen["wrong_token"], "the token was not accepted");
  EXPECT_EQ(seen["token_field_after_use"], "");
  EXPECT_GT(shown_rate(seen["rate"]), 0) << seen["rate"];
  EXPECT_EQ(seen["node"], node.http_url());
  EXPECT_EQ(seen["threads"].size(), 1u);
  EXPECT_EQ(seen["after_pause"]["state"], "paused");
  EXPECT_EQ(seen["after_resume"]["state"], "mining");
  EXPECT_TRUE(m.wait_for_text("paused (API)", 20s)) << m.out();

  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(20s), 128 + SIGTERM);
}

}  // namespace
