// A node's "/work" answer read into a Work, then the pool payout guard.
//
// Input: the answer's body, read as the transport reads it (a text it would
// refuse is skipped, after checking that the bounded parser refuses it).
// Properties:
// - parse_work ends with a result or one of the errors it is documented to
//   raise (the JSON library's, or the integer reader's invalid/out-of-range);
// - "no work" leaves the record exactly as it was;
// - with work, the record holds what the answer says: integers as the
//   flexible reader takes them, the target folded from its decimal digits
//   (checked against 128-bit arithmetic), the defaults of absent members, and
//   the "hit" fields only when the answer has a "hit";
// - check_payee never throws, accepts exactly the work it should, pins a pool
//   address only when it is well formed and nothing is pinned yet, and never
//   moves a pinned address.
#include "net/node.h"
#include "protocol/work_parse.h"
#include "tests/fuzz/fuzz_answer.h"
#include "tests/fuzz/fuzz_support.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

const std::string kOwnAddress = "VEL00112233445566778899aabbccddeeff00112233";
const std::string kPinnedAddress = "VELfedcba9876543210fedcba9876543210fedcba98";
const std::string kNode = "https://node.example";

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_work(const Work& a, const Work& b) {
  return a.index == b.index && same_double(a.timestamp, b.timestamp) && a.hit_hash == b.hit_hash &&
         a.previous_hash == b.previous_hash &&
         same_double(a.verification_score, b.verification_score) &&
         a.transfer_hash == b.transfer_hash && a.difficulty == b.difficulty &&
         a.dataset_cycle == b.dataset_cycle && a.classifier_version == b.classifier_version &&
         a.target == b.target && a.pool_miner_address == b.pool_miner_address &&
         a.source_name == b.source_name && same_double(a.freq_mhz, b.freq_mhz) &&
         a.has_pool_miner_address == b.has_pool_miner_address;
}

// A record that parse_work must visibly overwrite, or leave alone.
Work sentinel_work() {
  Work work;
  work.index = -7;
  work.timestamp = -1.25;
  work.hit_hash = "sentinel-hit";
  work.previous_hash = "sentinel-prev";
  work.verification_score = -2.5;
  work.transfer_hash = "sentinel-transfer";
  work.difficulty = -9;
  work.dataset_cycle = -3;
  work.classifier_version = "sentinel-cls";
  work.target = {1, 2, 3, 4};
  work.pool_miner_address = "sentinel-pool";
  work.source_name = "sentinel-source";
  work.freq_mhz = 123.5;
  work.has_pool_miner_address = true;
  return work;
}

// The decimal digits of a text folded into 256 bits, modulo 2^256, with
// 128-bit products limb by limb.
std::array<uint64_t, 4> reference_fold(const std::string& text) {
  std::array<uint64_t, 4> value{};
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (uint64_t& limb : value) {
      const unsigned __int128 product = static_cast<unsigned __int128>(limb) * 10 + carry;
      limb = static_cast<uint64_t>(product);
      carry = product >> 64;
    }
  }
  return value;
}

int64_t expected_int(const json& value) {
  const fuzz::IntExpectation e = fuzz::reference_flexible(value);
  fuzz::check(e.outcome == fuzz::IntOutcome::value, "an integer member was accepted that should not be",
              value);
  return e.value;
}

double expected_double(const json& value) {
  fuzz::check(value.is_number(), "a non-number was accepted as a double", value);
  return value.get<double>();
}

const std::string& expected_string(const json& value) {
  fuzz::check(value.is_string(), "a non-string was accepted as a string", value);
  return value.get_ref<const std::string&>();
}

void check_filled(const json& answer, const Work& work, const Work& before) {
  const json& doc = answer;
  fuzz::check(
      answer.is_object() && answer.at("available").is_boolean() && answer.at("available").get<bool>(),
      "work taken from an answer without \"available\": true", doc);
  fuzz::check(work.index == expected_int(answer.at("index")), "index", doc);
  fuzz::check(same_double(work.timestamp, expected_double(answer.at("timestamp"))), "timestamp", doc);
  fuzz::check(work.hit_hash == expected_string(answer.at("hit_hash")), "hit_hash", doc);
  fuzz::check(work.previous_hash == expected_string(answer.at("previous_hash")), "previous_hash", doc);
  fuzz::check(same_double(work.verification_score, expected_double(answer.at("verification_score"))),
              "verification_score", doc);
  fuzz::check(work.difficulty == expected_int(answer.at("difficulty")), "difficulty", doc);

  const json& target = answer.at("target");
  const std::string target_text =
      target.is_string() ? target.get<std::string>() : std::to_string(expected_int(target));
  fuzz::check(target.is_string() || target.is_number(), "a target that is neither text nor number",
              doc);
  fuzz::check(work.target == reference_fold(target_text), "target", doc);
  const size_t sign = target_text.find_first_not_of(" \t\n\v\f\r");
  fuzz::check(work.target_negative == (sign != std::string::npos && target_text[sign] == '-'),
              "a target written with a minus sign", doc);

  auto optional_string = [&](const char* key, const std::string& fallback) {
    return answer.contains(key) ? expected_string(answer.at(key)) : fallback;
  };
  fuzz::check(work.transfer_hash == optional_string("transfer_hash", ""), "transfer_hash", doc);
  fuzz::check(work.classifier_version == optional_string("classifier_version", ""),
              "classifier_version", doc);
  fuzz::check(work.dataset_cycle ==
                  (answer.contains("dataset_cycle") ? expected_int(answer.at("dataset_cycle")) : 1),
              "dataset_cycle", doc);
  fuzz::check(work.has_pool_miner_address == answer.contains("pool_miner_address"),
              "has_pool_miner_address", doc);
  fuzz::check(work.pool_miner_address == optional_string("pool_miner_address", kOwnAddress),
              "pool_miner_address", doc);

  if (answer.contains("hit")) {
    const json& hit = answer.at("hit");
    fuzz::check(hit.is_object(), "a \"hit\" that is not an object was accepted", doc);
    const std::string source =
        hit.contains("source_name") ? expected_string(hit.at("source_name")) : std::string();
    const double freq = hit.contains("freq_mhz") ? expected_double(hit.at("freq_mhz")) : 0.0;
    fuzz::check(work.source_name == source, "hit.source_name", doc);
    fuzz::check(same_double(work.freq_mhz, freq), "hit.freq_mhz", doc);
  } else {
    fuzz::check(work.source_name == before.source_name && same_double(work.freq_mhz, before.freq_mhz),
                "the hit fields changed without a \"hit\"", doc);
  }
}

void check_payee_guard(const Work& work) {
  const bool well_formed = fuzz::reference_is_address(work.pool_miner_address);

  // Nothing pinned yet: a well-formed pool address is accepted and pinned.
  std::string pinned;
  const bool first = check_payee(work, pinned).accepted();
  if (!work.has_pool_miner_address) {
    fuzz::check(first && pinned.empty(), "own-address work refused or pinned");
  } else {
    fuzz::check(first == well_formed, "first pool address: accepted iff well formed",
                work.pool_miner_address);
    fuzz::check(pinned == (well_formed ? work.pool_miner_address : std::string()),
                "first pool address: pinned iff accepted", work.pool_miner_address);
  }

  // Another address pinned: only that same address passes, and the pin stays.
  pinned = kPinnedAddress;
  const bool later = check_payee(work, pinned).accepted();
  fuzz::check(pinned == kPinnedAddress, "a pinned pool address moved", work.pool_miner_address);
  if (!work.has_pool_miner_address) {
    fuzz::check(later, "own-address work refused after a pool was pinned");
  } else {
    fuzz::check(later == (work.pool_miner_address == kPinnedAddress),
                "pinned pool address: accepted iff unchanged", work.pool_miner_address);
  }
}

// Whether an answer that offers work ("available": true) is well formed:
// every required member present, every member of its type.
bool reference_accepts(const json& answer) {
  auto integer = [](const json& v) {
    return fuzz::reference_flexible(v).outcome == fuzz::IntOutcome::value;
  };
  auto required = [&](const char* key, auto&& valid) {
    return answer.contains(key) && valid(answer.at(key));
  };
  auto optional = [&](const json& object, const char* key, auto&& valid) {
    return !object.contains(key) || valid(object.at(key));
  };
  auto number = [](const json& v) { return v.is_number(); };
  auto string = [](const json& v) { return v.is_string(); };
  auto target = [](const json& v) {
    return v.is_string() || fuzz::reference_number(v).outcome == fuzz::IntOutcome::value;
  };
  auto hit = [&](const json& v) {
    return v.is_object() && optional(v, "source_name", string) && optional(v, "freq_mhz", number);
  };
  return required("index", integer) && required("timestamp", number) && required("hit_hash", string) &&
         required("previous_hash", string) && required("verification_score", number) &&
         required("difficulty", integer) && required("target", target) &&
         optional(answer, "transfer_hash", string) && optional(answer, "dataset_cycle", integer) &&
         optional(answer, "classifier_version", string) &&
         optional(answer, "pool_miner_address", string) && optional(answer, "hit", hit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json answer = fuzz::parse_answer(data, size);
  if (answer.is_discarded()) return 0;

  const Work before = sentinel_work();
  Work work = before;
  bool has_work = false;
  bool threw = false;
  try {
    has_work = parse_work(answer, work, kOwnAddress);
  } catch (const json::exception&) {
    threw = true;
  } catch (const std::invalid_argument&) {  // an integer text without digits
    threw = true;
  } catch (const std::out_of_range&) {  // an integer beyond 64 bits
    threw = true;
  }

  // Whether there is work to read, and whether reading it must fail.
  const bool offers =
      answer.is_object() && answer.contains("available") && answer.at("available") != json(false);
  const bool must_fail =
      !answer.is_object() ||
      (offers && (!answer.at("available").is_boolean() || !reference_accepts(answer)));
  fuzz::check(threw == must_fail,
              threw ? "a well-formed answer was refused" : "a malformed answer was accepted", answer);

  if (!threw) {
    fuzz::check(has_work == offers, "work offered iff \"available\" is true", answer);
    if (has_work) {
      check_filled(answer, work, before);
    } else {
      fuzz::check(same_work(work, before), "\"no work\" changed the record", answer);
      fuzz::check(answer.is_object() &&
                      (!answer.contains("available") || answer.at("available") == json(false)),
                  "\"no work\" from an answer that offers work", answer);
    }
  }
  // The guard also sees records left half-written by a failed read: it must
  // judge whatever the record holds.
  check_payee_guard(work);
  return 0;
}
