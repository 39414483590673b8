// fetch_work against the test node over TLS: the answer kinds a node may give.
#include "net/node.h"

#include "tests/support/certificates.h"
#include "tests/support/shared_node_test.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Each test sets what the node will answer through node_->control, calls fetch_work with OWN and
// looks at the result. There are three outcomes: true with the Work filled in, false with the Work
// left as it was, or an exception. The pool test passes the fetched Work on to check_payee, which
// records the payee in the caller's string.
const std::string OWN = "VEL00112233445566778899aabbccddeeff00112233";
// Differs from OWN, so a test can tell which of the two addresses ended up in the Work.
const std::string POOL = "VELffeeddccbbaa99887766554433221100ffeeddcc";

class FetchWorkTest : public test_support::SharedNodeTest<FetchWorkTest> {
 public:
  // These settings are the values that ReadsTheNodesWork expects back, so a change here needs the
  // same change there.
  static std::vector<std::string> node_options() {
    return {"--index", "1234", "--dataset-cycle", "2", "--difficulty", "18", "--target", "1000", "--tip", "00ff",
            "--hit-hash", "ab12", "--classifier-version", "cls-7", "--source-name", "Wow", "--freq-mhz",
            "1420.4056"};
  }
};

TEST_F(FetchWorkTest, ReadsTheNodesWork) {
  Work w;
  ASSERT_TRUE(fetch_work(node_->https_url(), w, OWN));
  EXPECT_EQ(w.index, 1234);
  // Exact comparison works because .25 and 0.875 have exact binary forms, and the frequency is the
  // same decimal text converted to the same double.
  EXPECT_EQ(w.timestamp, 1700000000.25);
  EXPECT_EQ(w.hit_hash, "ab12");
  EXPECT_EQ(w.previous_hash, "00ff");
  EXPECT_EQ(w.verification_score, 0.875);
  EXPECT_EQ(w.difficulty, 18);
  EXPECT_EQ(w.dataset_cycle, 2);
  EXPECT_EQ(w.classifier_version, "cls-7");
  // The target 1000 is read as decimal and lands in element 0, the least significant of the four
  // 64-bit words.
  EXPECT_EQ(w.target, (std::array<uint64_t, 4>{1000, 0, 0, 0}));
  // An answer without a pool address leaves the caller's own address here; only the flag below
  // tells that apart from an address the node sent.
  EXPECT_EQ(w.pool_miner_address, OWN);
  EXPECT_FALSE(w.has_pool_miner_address);
  EXPECT_EQ(w.source_name, "Wow");
  EXPECT_EQ(w.freq_mhz, 1420.4056);
  // One call makes one request for work.
  EXPECT_EQ(node_->stats().at("work_served"), 1);
}

TEST_F(FetchWorkTest, AnswerKinds) {
  enum Outcome { WORK, NO_WORK, THROWS };
  struct Case {
    const char* name;
    json control;
    Outcome outcome;
  };
  // Some neighbouring cases differ on purpose: an index of "  42abc" is accepted but "abc" is not,
  // an empty hit object is accepted but a null one is not, and 8388609 bytes is one more than the
  // 8 MiB that still passes.
  const Case cases[] = {
      {"no work", {{"faults", {{"/work", "no_work"}}}}, NO_WORK},
      {"no available member", {{"faults", {{"/work", "no_available"}}}}, NO_WORK},
      {"array", {{"faults", {{"/work", "array"}}}}, THROWS},
      {"string", {{"faults", {{"/work", "string"}}}}, THROWS},
      {"null", {{"faults", {{"/work", "null"}}}}, THROWS},
      {"available string", {{"faults", {{"/work", "available_string"}}}}, THROWS},
      {"available number", {{"faults", {{"/work", "available_number"}}}}, THROWS},
      {"index as padded text", {{"work_set", {{"index", "  42abc"}}}}, WORK},
      {"index abc", {{"work_set", {{"index", "abc"}}}}, THROWS},
      {"index true", {{"work_set", {{"index", true}}}}, THROWS},
      {"no target", {{"work_remove", {"target"}}}, THROWS},
      {"hit null", {{"work_set", {{"hit", nullptr}}}}, THROWS},
      {"hit empty", {{"work_set", {{"hit", json::object()}}}}, WORK},
      {"404", {{"faults", {{"/work", {{"mode", "status"}, {"status", 404}}}}}}, THROWS},
      {"redirect", {{"faults", {{"/work", "redirect"}}}}, THROWS},
      {"8 MiB", {{"faults", {{"/work", "size"}}}}, WORK},
      {"8 MiB + 1", {{"faults", {{"/work", {{"mode", "size"}, {"bytes", 8388609}}}}}}, THROWS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json control = c.control;
    // Sent along with the case's own setting, so no fault of the previous case remains. The
    // expected outcomes rely on the node resetting first and applying the setting afterwards.
    control["reset"] = true;
    node_->control(control);
    Work w;
    // This index and the name "kept" are markers: with no work to give, both must survive, while a
    // successful fetch must replace the index.
    w.index = -1;
    w.source_name = "kept";
    switch (c.outcome) {
      case WORK:
        EXPECT_TRUE(fetch_work(node_->https_url(), w, OWN));
        EXPECT_NE(w.index, -1);
        break;
      case NO_WORK:
        EXPECT_FALSE(fetch_work(node_->https_url(), w, OWN));
        EXPECT_EQ(w.index, -1);
        EXPECT_EQ(w.source_name, "kept");
        break;
      case THROWS:
        EXPECT_ANY_THROW(fetch_work(node_->https_url(), w, OWN));
        break;
    }
  }
}

TEST_F(FetchWorkTest, PoolAddressIsFlaggedAndPinned) {
  node_->control({{"pool_address", POOL}});
  Work w;
  ASSERT_TRUE(fetch_work(node_->https_url(), w, OWN));
  EXPECT_EQ(w.pool_miner_address, POOL);
  EXPECT_TRUE(w.has_pool_miner_address);
  std::string pinned;
  EXPECT_EQ(check_payee(w, pinned).outcome, PayeeCheck::Outcome::Pinned);
  EXPECT_EQ(pinned, POOL);
}

TEST_F(FetchWorkTest, TransportFailuresPropagate) {
  Work w;
  node_->control({{"faults", {{"/work", {{"mode", "status"}, {"status", 503}, {"body", "{\"busy\":true}"}}}}}});
  try {
    fetch_work(node_->https_url(), w, OWN);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The body is valid JSON, yet it appears as raw text in the message because the status decides
    // first.
    EXPECT_STREQ(e.what(), "HTTP status 503: {\"busy\":true}");
  }
  // "/work" is appended as plain text: a base URL with a trailing slash asks for "//work".
  node_->control({{"clear_faults", true}});
  // The 503 fault is cleared before this call, so the exception comes from the doubled slash
  // alone.
  EXPECT_ANY_THROW(fetch_work(node_->https_url() + "/", w, OWN));
}

}  // namespace
