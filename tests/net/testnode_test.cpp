// The test node itself: start-up, stop signals, the control endpoint.
#include "tests/support/certificates.h"
#include "tests/support/test_node.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using test_support::TestNode;

namespace {

// Judges the node executable from outside: command lines by their exit status, running nodes by
// their HTTP answers, counters and reaction to signals. This helper puts the executable's path
// before the arguments and reports the exit status, so it suits only command lines that make the
// node end by itself. The other tests start their own nodes, change them through control() and
// read the effect back with a plain HTTP client.
int run_status(std::vector<std::string> args) {
  args.insert(args.begin(), test_support::testnode_path());
  return test_support::run_process(args).exit_status;
}

// Usage errors exit with 2, which keeps them apart from the 1 of a port already in use. A
// certificate without a key is such an error, and 67108865 is one byte more than 64 MiB.
TEST(TestNode, CommandLine) {
  EXPECT_EQ(run_status({"--help"}), 0);
  EXPECT_EQ(run_status({"--no-such-option"}), 2);
  EXPECT_EQ(run_status({"--index"}), 2);
  EXPECT_EQ(run_status({"--target", "12x"}), 2);
  EXPECT_EQ(run_status({"--cert", "only.pem"}), 2);
  EXPECT_EQ(run_status({"--http-port", "off"}), 2);
  EXPECT_EQ(run_status({"--control", "[1]"}), 2);
  EXPECT_EQ(run_status({"--field-bytes", "-1"}), 2);
  EXPECT_EQ(run_status({"--field-bytes", "67108865"}), 2);
}

TEST(TestNode, ListensOnLoopbackAndStopsCleanly) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    TestNode node({}, &test_support::test_pki().trusted_server());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(node.http_url().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(node.https_url().rfind("https://127.0.0.1:", 0), 0u);
    // A stop request while an answer is held back must not wait for it.
    node.control({{"faults", {{"/work", {{"mode", "slow"}, {"delay_ms", 60000}}}}}});
    // The thread uses node by reference and must be joined before node leaves scope.
    std::thread pending([&node] {
      httplib::Client client(node.http_url());
      // Shorter than the 60 s hold, so the thread ends even if the node never closes the
      // connection.
      client.set_read_timeout(30);
      client.Get("/work");
    });
    // Gives the request time to reach the node, so that the signal arrives while the answer is
    // being held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A fatal assertion here would return before the join, and destroying a joinable thread
    // terminates the whole program.
    EXPECT_EQ(node.stop(signal_number), 0);
    pending.join();
  }
}

// A second node on the port of a running one is refused, says why and
// exits non-zero; the first keeps serving, alone.
TEST(TestNode, ASecondNodeCannotTakeTheSamePort) {
  TestNode first;
  const std::string port = std::to_string(first.http_port());
  const test_support::ProcessResult second =
      test_support::run_process({test_support::testnode_path(), "--http-port", port});
  EXPECT_EQ(second.exit_status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port + ": the port is in use"), std::string::npos)
      << second.err;
  // The loser must not announce itself, since a caller could take that line as a sign of success.
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
  EXPECT_NO_THROW(first.stats());
}

TEST(TestNode, ControlRefusesMalformedRequests) {
  TestNode node;
  // Covers an unknown member, numbers sent as text, an unknown fault mode, a target beyond 256
  // bits and a bare string for work_remove.
  for (const json& bad : {json{{"no_such_member", 1}}, json{{"index", "1"}},
                          json{{"faults", {{"/work", "no_such_mode"}}}},
                          json{{"faults", {{"/work", {{"mode", "status"}, {"status", "500"}}}}}},
                          json{{"target", "2^257"}}, json{{"work_remove", "index"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(node.control(bad), std::runtime_error);
  }
  // A fault with a use count clears itself.
  node.control({{"faults", {{"/status", {{"mode", "status"}, {"status", 500}, {"times", 1}}}}}});
  httplib::Client client(node.http_url());
  EXPECT_EQ(client.Get("/status")->status, 500);
  EXPECT_EQ(client.Get("/status")->status, 200);
  // The injected 500 is not counted as served; only the normal answer is.
  EXPECT_EQ(node.stats().at("status_served"), 1);
}

TEST(TestNode, AdvanceMovesTipAndIndexAndPeersAreReported) {
  TestNode node({"--index", "44", "--peer", "https://a.example", "--peer", "http://b.example"});
  httplib::Client client(node.http_url());
  const json before = json::parse(client.Get("/status")->body);
  // A braced list of two plain strings becomes a JSON array, not a key and its value.
  EXPECT_EQ(before.at("peers"), (json{"https://a.example", "http://b.example"}));
  const json work_before = json::parse(client.Get("/work")->body);
  EXPECT_EQ(work_before.at("previous_hash"), before.at("tip_hash"));

  node.control({{"advance", 1}, {"peers", "https://c.example"}});
  const json after = json::parse(client.Get("/status")->body);
  const json work_after = json::parse(client.Get("/work")->body);
  EXPECT_NE(after.at("tip_hash"), before.at("tip_hash"));
  EXPECT_EQ(work_after.at("previous_hash"), after.at("tip_hash"));
  EXPECT_EQ(work_after.at("index"), 45);
  EXPECT_NE(work_after.at("hit_hash"), work_before.at("hit_hash"));
  // A single string is reported as that string, without being wrapped in a list.
  EXPECT_EQ(after.at("peers"), "https://c.example");
}

TEST(TestNode, FieldBytesPadsBothHashesAlsoAfterABlock) {
  constexpr size_t kBytes = 4000000;
  TestNode node({"--field-bytes", std::to_string(kBytes), "--transfer-hash", "ab"});
  httplib::Client client(node.http_url());
  client.set_read_timeout(10);
  // The lambda returns a value, so a failed request is recorded with EXPECT_TRUE and ends in an
  // empty string instead of a fatal assertion.
  auto expect_padded = [&](const char* when) -> std::string {
    SCOPED_TRACE(when);
    const auto res = client.Get("/work");
    EXPECT_TRUE(res);
    if (!res) return "";
    const json work = json::parse(res->body);
    const std::string hit = work.at("hit_hash"), transfer = work.at("transfer_hash");
    EXPECT_EQ(hit.size(), kBytes);
    EXPECT_EQ(transfer.size(), kBytes);
    // The configured "ab" stays in front and the zeros follow it, up to the full 4000000
    // characters.
    EXPECT_EQ(transfer.substr(0, 3), "ab0");
    EXPECT_EQ(hit.find_first_not_of('0', 64), std::string::npos) << "padded with '0' after the derived hash";
    // Only the 64 derived characters are returned, because the padding is the same before and
    // after the block.
    return hit.substr(0, 64);
  };
  const std::string first = expect_padded("start");
  node.control({{"advance", 1}});
  EXPECT_NE(expect_padded("after a block"), first) << "the derived part still follows the index";
}

}  // namespace
