// The node client of the Windows build against the Linux velquor-testnode over
// loopback, started by scripts/cross-windows: VELQUOR_NODE_HTTPS_URL serves
// with a certificate from the CA in VELQUOR_TEST_CA_FILE, VELQUOR_ROGUE_HTTPS_URL
// with one from a CA nobody trusts; VELQUOR_NODE_HTTP_URL is the first
// node's plain port. The node was started with --index 1234 --difficulty 18
// --target 1000 --tip 00ff --hit-hash ab12.
#include "net/http.h"
#include "net/node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const std::string OWN = "VEL00112233445566778899aabbccddeeff00112233";

std::string url(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? value : "";
}

std::string runtime_error_text(const std::string& target) {
  try {
    http_get_json(target, 5);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no exception)";
}

class NodeClient : public testing::Test {
 protected:
  void SetUp() override {
    if (url("VELQUOR_NODE_HTTPS_URL").empty()) GTEST_SKIP() << "no test node given";
  }
};

TEST_F(NodeClient, ReadsTheWorkOverTlsWithTheTrustedCa) {
  Work w;
  ASSERT_TRUE(fetch_work(url("VELQUOR_NODE_HTTPS_URL"), w, OWN));
  EXPECT_EQ(w.index, 1234);
  EXPECT_EQ(w.difficulty, 18);
  EXPECT_EQ(w.hit_hash, "ab12");
  EXPECT_EQ(w.previous_hash, "00ff");
  EXPECT_EQ(w.target, (std::array<uint64_t, 4>{1000, 0, 0, 0}));
  EXPECT_EQ(w.pool_miner_address, OWN);
}

TEST_F(NodeClient, PostsAndReadsPlainHttpToo) {
  EXPECT_EQ(http_get_json(url("VELQUOR_NODE_HTTP_URL") + "/work", 5).at("available"), true);
  const nlohmann::json stats = http_get_json(url("VELQUOR_NODE_HTTP_URL") + "/stats", 5);
  EXPECT_GE(stats.at("work_served").get<int>(), 1);
}

TEST_F(NodeClient, RefusesACertificateFromAnUntrustedCa) {
  EXPECT_EQ(runtime_error_text(url("VELQUOR_ROGUE_HTTPS_URL") + "/work"),
            "HTTP request failed: SSL peer certificate or SSH remote key was not OK");
}

TEST_F(NodeClient, NothingListeningIsAClearFailure) {
  // Port 1 on loopback: nothing listens there.
  EXPECT_EQ(runtime_error_text("http://127.0.0.1:1/work"), "HTTP request failed: Couldn't connect to server");
}

}  // namespace
