// Reading "/work" answers into a Work, the integer reader, and the payout guard,
// on parsed JSON (no network).
#include "miner/node_link.h"
#include "net/node.h"
#include "protocol/work_parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

// Feeds hand-made JSON to parse_work and get_int_flexible, and hand-made Work records to
// check_payee, then compares values, exception types and printed lines. Most parse tests start
// from full_answer() and change or erase one member, so a result can be traced to that member.
// Where it matters whether a field was written or left alone, the record starts as sentinel(). The
// payee tests pass the same pinned string from call to call, since the pin is what one decision
// hands to the next.
const std::string OWN = "VEL00112233445566778899aabbccddeeff00112233";
const std::string POOL = "VELffeeddccbbaa99887766554433221100ffeeddcc";

// The fractions are all exact in binary, so the tests can compare doubles with plain equality.
// "extra" is a member no test expects to find in the record; it must not disturb the parse.
json full_answer() {
  return json::parse(R"({
    "available": true, "index": 1234, "timestamp": 1700000000.25, "hit_hash": "ab12",
    "previous_hash": "00ff", "verification_score": 0.875, "difficulty": 18, "target": "1000",
    "transfer_hash": "tx", "dataset_cycle": 2, "classifier_version": "cls-7",
    "hit": {"source_name": "src", "freq_mhz": 1420.5}, "extra": [1, 2]})");
}

// A record with every field set to something a parse would overwrite.
Work sentinel() {
  Work w;
  // These values differ from those in full_answer(), so a field that a parse wrote cannot pass for
  // one it left alone.
  w.index = -5;
  w.timestamp = -1.5;
  w.hit_hash = "old-hit";
  w.previous_hash = "old-prev";
  w.verification_score = -2.5;
  w.transfer_hash = "old-tx";
  w.difficulty = -7;
  w.dataset_cycle = 9;
  w.classifier_version = "old-cls";
  w.target = {1, 2, 3, 4};
  w.pool_miner_address = "old-pool";
  w.source_name = "old-src";
  w.freq_mhz = 99.5;
  w.has_pool_miner_address = true;
  return w;
}

// Exact comparison of doubles is right here, because an untouched field holds the very value that
// sentinel() assigned.
bool same(const Work& a, const Work& b) {
  return a.index == b.index && a.timestamp == b.timestamp && a.hit_hash == b.hit_hash &&
         a.previous_hash == b.previous_hash && a.verification_score == b.verification_score &&
         a.transfer_hash == b.transfer_hash && a.difficulty == b.difficulty &&
         a.dataset_cycle == b.dataset_cycle && a.classifier_version == b.classifier_version &&
         a.target == b.target && a.pool_miner_address == b.pool_miner_address &&
         a.source_name == b.source_name && a.freq_mhz == b.freq_mhz &&
         a.has_pool_miner_address == b.has_pool_miner_address;
}

TEST(ParseWork, ReadsEveryField) {
  Work w;
  ASSERT_TRUE(parse_work(full_answer(), w, OWN));
  EXPECT_EQ(w.index, 1234);
  EXPECT_EQ(w.timestamp, 1700000000.25);
  EXPECT_EQ(w.hit_hash, "ab12");
  EXPECT_EQ(w.previous_hash, "00ff");
  EXPECT_EQ(w.verification_score, 0.875);
  EXPECT_EQ(w.transfer_hash, "tx");
  EXPECT_EQ(w.difficulty, 18);
  EXPECT_EQ(w.dataset_cycle, 2);
  EXPECT_EQ(w.classifier_version, "cls-7");
  // Limb 0 is the least significant, so a small target sits there and the other limbs are zero.
  EXPECT_EQ(w.target, (std::array<uint64_t, 4>{1000, 0, 0, 0}));
  // The answer names no pool, so the caller's own address is filled in as payee while the flag
  // stays false.
  EXPECT_EQ(w.pool_miner_address, OWN);
  EXPECT_FALSE(w.has_pool_miner_address);
  EXPECT_EQ(w.source_name, "src");
  EXPECT_EQ(w.freq_mhz, 1420.5);
}

TEST(ParseWork, NoWorkLeavesTheRecordUntouched) {
  // A missing "available" means the same as false, even when other work members are present, and
  // it is not an error.
  for (const char* text : {R"({"available": false, "index": 1})", R"({})", R"({"index": 1, "target": "5"})"}) {
    SCOPED_TRACE(text);
    Work w = sentinel();
    EXPECT_FALSE(parse_work(json::parse(text), w, OWN));
    // The caller's record must survive an answer without work, so nothing may be written before
    // availability is known.
    EXPECT_TRUE(same(w, sentinel()));
  }
}

TEST(ParseWork, MalformedAnswersThrow) {
  struct Case {
    const char* name;
    json answer;
  };
  // Works on a fresh copy of the full answer, so each case carries one defect and the rest stays
  // valid.
  auto with = [](const char* key, json value) {
    json a = full_answer();
    a[key] = std::move(value);
    return a;
  };
  auto without = [](const char* key) {
    json a = full_answer();
    a.erase(key);
    return a;
  };
  // Members that may be absent must still have the right type when present: a null dataset_cycle
  // or "hit" throws, though leaving either out is fine. "available" has to be a real boolean, so
  // neither "true" nor 1 will do.
  const Case cases[] = {
      {"array", json::array({1, 2})},
      {"string", json("work")},
      {"null", json()},
      {"number", json(1)},
      {"available string", with("available", "true")},
      {"available number", with("available", 1)},
      {"available null", with("available", nullptr)},
      {"no index", without("index")},
      {"no timestamp", without("timestamp")},
      {"no hit_hash", without("hit_hash")},
      {"no previous_hash", without("previous_hash")},
      {"no verification_score", without("verification_score")},
      {"no difficulty", without("difficulty")},
      {"no target", without("target")},
      {"index true", with("index", true)},
      {"index abc", with("index", "abc")},
      {"index huge text", with("index", "99999999999999999999")},
      {"timestamp string", with("timestamp", "1700000000")},
      {"timestamp boolean", with("timestamp", true)},
      {"hit_hash number", with("hit_hash", 12)},
      {"previous_hash null", with("previous_hash", nullptr)},
      {"verification_score string", with("verification_score", "0.5")},
      {"difficulty object", with("difficulty", json::object())},
      {"target boolean", with("target", false)},
      {"target array", with("target", json::array())},
      {"target float past 64 bits", with("target", 1e30)},
      {"transfer_hash number", with("transfer_hash", 1)},
      {"dataset_cycle null", with("dataset_cycle", nullptr)},
      {"classifier_version array", with("classifier_version", json::array())},
      {"pool_miner_address number", with("pool_miner_address", 7)},
      {"hit null", with("hit", nullptr)},
      {"hit array", with("hit", json::array())},
      {"hit string", with("hit", "src")},
      {"hit source_name number", with("hit", {{"source_name", 1}})},
      {"hit freq_mhz string", with("hit", {{"freq_mhz", "1.0"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Work w;
    // The exception type depends on the defect, so any will do here; the next test pins down the
    // types for a few of them.
    EXPECT_ANY_THROW(parse_work(c.answer, w, OWN));
  }
}

TEST(ParseWork, TopLevelAndTypeErrorsAreTheJsonLibrarys) {
  Work w;
  EXPECT_THROW(parse_work(json::array(), w, OWN), json::type_error);
  EXPECT_THROW(parse_work(json(), w, OWN), json::type_error);
  // The nested braces build the object {"available": "yes"}, so it is the type of the member that
  // is refused, not that of the answer.
  EXPECT_THROW(parse_work({{"available", "yes"}}, w, OWN), json::type_error);
  json a = full_answer();
  a.erase("hit_hash");
  EXPECT_THROW(parse_work(a, w, OWN), json::out_of_range);
}

TEST(ParseWork, TargetForms) {
  const uint64_t ones = std::numeric_limits<uint64_t>::max();
  struct Case {
    json target;
    std::array<uint64_t, 4> limbs;
    bool negative = false;  // written with a minus sign: no hash can be below it
  };
  // Limbs run from least to most significant, and text is taken modulo 2^256, so 2^256 + 10 leaves
  // 10. 2^248 is 2^(192 + 56), hence bit 56 of limb 3. Characters other than digits are skipped:
  // "1,000" gives 1000, and "0x1f" gives 1 from its digits 0 and 1. A minus sign counts only in
  // front, so "7-" is positive. Floating values lose their fraction.
  const Case cases[] = {
      {"1000", {1000, 0, 0, 0}},
      {1000, {1000, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"-7", {7, 0, 0, 0}, true},
      {" \t-1", {1, 0, 0, 0}, true},
      {-7, {7, 0, 0, 0}, true},
      {7.9, {7, 0, 0, 0}},
      {-7.9, {7, 0, 0, 0}, true},
      {"7-", {7, 0, 0, 0}},
      {"0x1f", {1, 0, 0, 0}},
      {" 1,000 ", {1000, 0, 0, 0}},
      {"18446744073709551616", {0, 1, 0, 0}},                      // 2^64
      {18446744073709551615ull, {1, 0, 0, 0}, true},                // read as -1
      {9223372036854775807ll, {9223372036854775807ull, 0, 0, 0}},  // 2^63 - 1
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       {ones, ones, ones, ones}},  // 2^256 - 1
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936",
       {0, 0, 0, 0}},  // 2^256 wraps
      {"115792089237316195423570985008687907853269984665640564039457584007913129639946",
       {10, 0, 0, 0}},  // 2^256 + 10
      {"452312848583266388373324160190187140051835877600158453279131187530910662656",
       {0, 0, 0, 1ull << 56}},  // 2^248
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.dump());
    json a = full_answer();
    a["target"] = c.target;
    Work w;
    ASSERT_TRUE(parse_work(a, w, OWN));
    // The limbs hold the magnitude even for a negative target; the sign is kept only in
    // target_negative. A caller that looked at the limbs alone would take -7 for 7.
    EXPECT_EQ(w.target, c.limbs);
    EXPECT_EQ(w.target_negative, c.negative);
  }
}

TEST(ParseWork, Defaults) {
  json a = full_answer();
  for (const char* key : {"transfer_hash", "dataset_cycle", "classifier_version", "pool_miner_address"}) a.erase(key);
  // Starting from old values shows that the defaults are really written and not just left over
  // from a new record.
  Work w = sentinel();
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.transfer_hash, "");
  // A missing dataset cycle means 1, not 0.
  EXPECT_EQ(w.dataset_cycle, 1);
  EXPECT_EQ(w.classifier_version, "");
  EXPECT_EQ(w.pool_miner_address, OWN);
  EXPECT_FALSE(w.has_pool_miner_address);

  // The cycle may also arrive as text, which is then read as a number.
  a["dataset_cycle"] = "3";
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.dataset_cycle, 3);

  // Naming the miner's own address still counts as naming a pool payee.
  a["pool_miner_address"] = OWN;
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.pool_miner_address, OWN);
  // The flag records that the answer named a payee, not that the payee differs from the miner.
  EXPECT_TRUE(w.has_pool_miner_address);
}

TEST(ParseWork, HitDetails) {
  json a = full_answer();
  // An empty "hit" still counts as present, so both details are reset instead of keeping the old
  // ones.
  a["hit"] = json::object();
  Work w = sentinel();
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.source_name, "");
  EXPECT_EQ(w.freq_mhz, 0.0);

  // An integer is accepted for the frequency and stored as a double.
  a["hit"] = {{"freq_mhz", 5}};
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.source_name, "");
  EXPECT_EQ(w.freq_mhz, 5.0);

  // Without "hit" the two fields keep what the record had.
  a.erase("hit");
  // The record is refilled because the parses above have overwritten both details.
  w = sentinel();
  ASSERT_TRUE(parse_work(a, w, OWN));
  EXPECT_EQ(w.source_name, "old-src");
  EXPECT_EQ(w.freq_mhz, 99.5);
}

TEST(GetIntFlexible, Forms) {
  struct Case {
    json value;
    int64_t expected;
  };
  // Text is read as std::stoll does it: leading white space and a sign are allowed, and reading
  // stops at the first character that is no digit, so "  42abc" gives 42. Floating values are cut
  // towards zero, so -42.9 gives -42 and -0.5 gives 0. Unsigned JSON numbers above 2^63 - 1 wrap:
  // 2^63 becomes the minimum and 2^64 - 1 becomes -1.
  const Case cases[] = {
      {42, 42},
      {42.9, 42},
      {-42.9, -42},
      {"42", 42},
      {"  42abc", 42},
      {"\t\n\v\f\r 42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {9223372036854775807ll, std::numeric_limits<int64_t>::max()},
      {9223372036854775808ull, std::numeric_limits<int64_t>::min()},  // wraps
      {18446744073709551615ull, -1},
      {-9223372036854775807ll - 1, std::numeric_limits<int64_t>::min()},
      {0.0, 0},
      {-0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The value is wrapped in an object under "k" because the reader takes a container and a key.
    EXPECT_EQ(get_int_flexible({{"k", c.value}}, "k"), c.expected);
  }
}

TEST(GetIntFlexible, Failures) {
  // Text without a leading number is an invalid argument. That includes "- 4", since a digit must
  // follow the sign directly.
  EXPECT_THROW(get_int_flexible({{"k", "abc"}}, "k"), std::invalid_argument);
  EXPECT_THROW(get_int_flexible({{"k", ""}}, "k"), std::invalid_argument);
  EXPECT_THROW(get_int_flexible({{"k", "- 4"}}, "k"), std::invalid_argument);
  // One past either end of the range throws for text, whereas an unsigned JSON number of the same
  // size wraps.
  EXPECT_THROW(get_int_flexible({{"k", "9223372036854775808"}}, "k"), std::out_of_range);
  EXPECT_THROW(get_int_flexible({{"k", "-9223372036854775809"}}, "k"), std::out_of_range);
  // A boolean is not read as 0 or 1.
  EXPECT_THROW(get_int_flexible({{"k", true}}, "k"), json::type_error);
  EXPECT_THROW(get_int_flexible({{"k", nullptr}}, "k"), json::type_error);
  EXPECT_THROW(get_int_flexible({{"k", json::array()}}, "k"), json::type_error);
  EXPECT_THROW(get_int_flexible({{"k", json::object()}}, "k"), json::type_error);
  // This is the JSON library's own out_of_range for a missing key, a type unrelated to the
  // std::out_of_range thrown for numbers that do not fit.
  EXPECT_THROW(get_int_flexible({{"other", 1}}, "k"), json::out_of_range);
  EXPECT_THROW(get_int_flexible(json::array({1}), "k"), json::type_error);
  // A floating value with no 64-bit integer is refused rather than converted.
  EXPECT_THROW(get_int_flexible({{"k", 1e19}}, "k"), std::out_of_range);
  EXPECT_THROW(get_int_flexible({{"k", -1e300}}, "k"), std::out_of_range);
  // The largest double below 2^63 is 2^63 - 1024, and it still converts exactly. The next double
  // up is 2^63 itself, which no longer fits.
  EXPECT_EQ(get_int_flexible({{"k", 9.2233720368547748e18}}, "k"), 9223372036854774784);
}

// check_payee decides; the miner writes the line for its decision.
struct Payee {
  bool result;
  std::string printed;
};
Payee run_check(const Work& w, std::string& pinned) {
  // check_payee may change pinned, and the line for a refused change has to show the earlier
  // address, so it is copied first.
  const std::string before = pinned;
  const PayeeCheck check = check_payee(w, pinned);
  return {check.accepted(), payee_line({"https://node.example", check, w.pool_miner_address, before})};
}

// Sets only the payee and its flag; the rest of the record keeps its defaults.
Work pool_work(const std::string& address) {
  Work w;
  w.pool_miner_address = address;
  w.has_pool_miner_address = true;
  return w;
}

TEST(CheckPayee, PinsTheFirstAddressAndRefusesAChangeEveryTime) {
  // An empty string means that nothing is pinned yet.
  std::string pinned;
  Payee p = run_check(pool_work(POOL), pinned);
  EXPECT_TRUE(p.result);
  EXPECT_EQ(p.printed, "  mining is crediting pool address: " + POOL +
                           " -- verify this matches your pool's advertised address.\n");
  EXPECT_EQ(pinned, POOL);

  p = run_check(pool_work(POOL), pinned);
  EXPECT_TRUE(p.result);
  // The address is announced once, when it is pinned; later work with the same payee prints
  // nothing.
  EXPECT_EQ(p.printed, "");

  // This address is well formed, three letters and 40 lower-case hex digits, so it is refused for
  // being different and not for its shape.
  const std::string other = "VEL" + std::string(40, 'a');
  // The second round shows that a refusal does not move the pin. Had the first one stored the new
  // address, the same work would now be accepted.
  for (int i = 0; i < 2; ++i) {
    p = run_check(pool_work(other), pinned);
    EXPECT_FALSE(p.result);
    EXPECT_EQ(p.printed, "\n  [https://node.example] REFUSING work: pool_miner_address changed mid-session (" +
                             POOL + " -> " + other +
                             ") -- if the pool genuinely rotated its payout address, restart the miner to "
                             "accept it deliberately.\n");
    EXPECT_EQ(pinned, POOL);
  }
}

TEST(CheckPayee, RefusesMalformedAddresses) {
  // In turn: upper-case hex digits, one digit too few, a lower-case prefix, and nothing at all.
  for (const std::string& bad : {std::string("VEL") + std::string(40, 'A'), std::string("VEL") + std::string(39, 'a'),
                                std::string("vel") + std::string(40, 'a'), std::string("")}) {
    SCOPED_TRACE(bad);
    std::string pinned;
    const Payee p = run_check(pool_work(bad), pinned);
    EXPECT_FALSE(p.result);
    EXPECT_EQ(p.printed, "\n  [https://node.example] REFUSING work: pool_miner_address is not a well-formed address (" +
                             bad + ") -- would have signed a hash built around it.\n");
    // A refused address must not become the pin, or later work naming a proper one would look like
    // a change.
    EXPECT_EQ(pinned, "");
  }
  // Malformed is refused even when something is pinned.
  std::string pinned = POOL;
  // The shape is checked whether or not a pin exists, and the existing pin stays as it was.
  EXPECT_FALSE(run_check(pool_work("VELxyz"), pinned).result);
  EXPECT_EQ(pinned, POOL);
}

TEST(CheckPayee, IgnoresWorkWithoutAPoolAddress) {
  Work own;
  own.pool_miner_address = OWN;
  // With POOL pinned, the miner's own address differs from the pin and is still accepted, because
  // the flag is unset and the payee is not compared.
  for (const std::string& start : {std::string(""), POOL}) {
    std::string pinned = start;
    const Payee p = run_check(own, pinned);
    EXPECT_TRUE(p.result);
    EXPECT_EQ(p.printed, "");
    // Such work neither sets a pin nor clears one, so an address pinned earlier still holds for
    // the next pool work.
    EXPECT_EQ(pinned, start);
  }
}

}  // namespace
