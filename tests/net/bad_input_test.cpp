// A hostile node: whatever it sends, the client raises an error, within the
// time limit, and never crashes.
#include "net/http.h"
#include "net/node.h"
#include "protocol/work_parse.h"

#include "tests/support/certificates.h"
#include "tests/support/process_memory.h"
#include "tests/support/shared_node_test.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

const std::string OWN = "VEL00112233445566778899aabbccddeeff00112233";

class BadInputTest : public test_support::SharedNodeTest<BadInputTest> {
 protected:
  static void fault(const json& setting) { node_->control({{"faults", {{"/work", setting}}}}); }
};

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

using test_support::peak_rss_kib;
using test_support::sanitized_build;
using test_support::thread_sanitized_build;

// Answers within the size cap that a parser would turn into a tree of many
// times their size (8 MiB of brackets made about 600 MB), and one that hides
// trailing bytes behind a NUL: each is refused with the JSON library's parse
// error, and eight threads taking them at once stay within a few answer
// buffers each.
TEST_F(BadInputTest, HostileNestingIsRefusedBeforeATreeGrows) {
  // The whole cap of brackets; under ThreadSanitizer an eighth of it, still
  // thousands of times the depth bound, so that sixteen answers at once stay
  // within the request limit there (see thread_sanitized_build).
  constexpr int64_t kBrackets = thread_sanitized_build() ? 1048576 : 8388608;
  json deep = json::array();
  for (int i = 0; i < 2000; ++i) deep = json::array({deep});
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += "{\"a\":";
  const std::string good = http_get_json(node_->https_url() + "/work", 5).dump();
  const struct {
    const char* name;
    json control;
  } cases[] = {
      {"open brackets", {{"faults", {{"/work", {{"mode", "nesting"}, {"depth", kBrackets}, {"balanced", false}}}}}}},
      {"closed brackets", {{"faults", {{"/work", {{"mode", "nesting"}, {"depth", kBrackets / 2}}}}}}},
      {"open objects", {{"faults", {{"/work", {{"mode", "body"}, {"body", objects}}}}}}},
      {"deep inside good work", {{"work_set", {{"hit", {{"source_name", deep}}}}}}},
      {"NUL after good work", {{"faults", {{"/work", {{"mode", "body"}, {"body", good + std::string(1, '\0') + "]"}}}}}}},
  };
  constexpr int kThreads = 8;
  constexpr int kAnswersEach = 2;
  const long before = peak_rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_->control({{"reset", true}});
    node_->control(c.control);
    std::atomic<int> refused{0};
    std::mutex other_mu;
    std::string other;  // the first error that was not the parser's, if any
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAnswersEach; ++i) {
          Work w;
          try {
            fetch_work(node_->https_url(), w, OWN);
          } catch (const json::parse_error&) {
            ++refused;
          } catch (const std::exception& e) {
            const std::lock_guard<std::mutex> lock(other_mu);
            if (other.empty()) other = e.what();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refused.load(), kThreads * kAnswersEach) << "first other error: " << other.substr(0, 300);
  }
  // An answer at the cap is gathered in a string that grows by doubling; the
  // tree of a bounded depth is small. Three answers' worth per thread.
  const long growth = peak_rss_kib() - before;
  std::printf("  peak RSS growth with %d threads: %ld MiB\n", kThreads, growth / 1024);
  RecordProperty("peak_rss_growth_kib", std::to_string(growth));
  EXPECT_LE(growth, (sanitized_build() ? 8 : 1) * kThreads * 3 * 8192L) << "KiB";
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
