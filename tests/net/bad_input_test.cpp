// A hostile node: whatever it sends, the client raises an error, within the
// time limit, and never crashes.
#include "net/http.h"
#include "net/node.h"

#include "tests/net/support/pki.h"
#include "tests/net/support/testnode_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

using nlohmann::json;
using testsupport::TestNodeProcess;
using testsupport::test_pki;

namespace {

const std::string OWN = "VEL00112233445566778899aabbccddeeff00112233";

class BadInputTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new TestNodeProcess({}, &test_pki().trusted_server()); }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override { node_->control({{"reset", true}}); }
  static void fault(const json& setting) { node_->control({{"faults", {{"/work", setting}}}}); }

  static TestNodeProcess* node_;
};
TestNodeProcess* BadInputTest::node_ = nullptr;

std::string error_text(const std::string& url, long timeout) {
  try {
    http_get_json(url, timeout);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST_F(BadInputTest, EndlessBodyStopsAtTheCap) {
  fault("endless");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(node_->https_url() + "/work", 5),
            std::string("HTTP request failed: ") + curl_easy_strerror(CURLE_WRITE_ERROR));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(BadInputTest, SlowDripEndsAtTheTimeLimit) {
  fault({{"mode", "drip"}, {"interval_ms", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(node_->https_url() + "/work", 1),
            std::string("HTTP request failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(BadInputTest, DroppedConnectionFails) {
  fault("drop");
  EXPECT_EQ(error_text(node_->https_url() + "/work", 5).rfind("HTTP request failed: ", 0), 0u);
  EXPECT_EQ(error_text(node_->http_url() + "/work", 5),
            std::string("HTTP request failed: ") + curl_easy_strerror(CURLE_GOT_NOTHING));
}

TEST_F(BadInputTest, RedirectToAWorkingPathIsNotFollowed) {
  fault({{"mode", "redirect"}, {"status", 302}, {"location", node_->https_url() + "/status"}});
  Work w;
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), std::runtime_error);
  EXPECT_EQ(node_->stats().at("status_served"), 0);
}

TEST_F(BadInputTest, InvalidUtf8IsAParseError) {
  fault("invalid_utf8");
  Work w;
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), json::parse_error);
}

TEST_F(BadInputTest, DeepNestingIsAnErrorNotACrash) {
  Work w;
  fault({{"mode", "nesting"}, {"depth", 1000000}});
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), json::type_error);
  fault({{"mode", "nesting"}, {"depth", 2000000}, {"balanced", false}});
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), json::parse_error);
  // Nested inside an otherwise good answer.
  json deep = json::array();
  for (int i = 0; i < 2000; ++i) deep = json::array({deep});
  node_->control({{"clear_faults", true}, {"work_set", {{"hit", {{"source_name", deep}}}}}});
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), json::type_error);
}

TEST_F(BadInputTest, WrongTypesEverywhere) {
  // Every member of the answer replaced by each kind of value: an error or a
  // well-defined reading, never a crash.
  const json values[] = {nullptr, true, -1, 18446744073709551615ull, 1e308, "", "\x01\x02", json::array(),
                         json::object()};
  const json base = http_get_json(node_->https_url() + "/work", 5);
  for (const auto& [key, unused] : base.items()) {
    (void)unused;
    for (const json& v : values) {
      SCOPED_TRACE(key + " = " + v.dump());
      json answer = base;
      answer[key] = v;
      Work w;
      try {
        parse_work(answer, w, OWN);
      } catch (const std::exception&) {
      }
    }
  }
  // One pass of the same through the transport.
  node_->control({{"work_set", {{"timestamp", "soon"}, {"difficulty", json::array()}}}});
  Work w;
  EXPECT_THROW(fetch_work(node_->https_url(), w, OWN), json::type_error);
}

}  // namespace
