// A run of "/submit_work" answers applied to the shared counters.
//
// Input: one JSON answer a line (lines that are not JSON are skipped), up to
// 32 of them, applied in order to counters that start at 0. After every
// answer the counters must equal a model of the verdicts:
//   "block_found" true        -> a block and an accepted share, run reset;
//   else "accepted" true      -> an accepted share, run reset;
//   else                      -> the rejection run grows by one;
// an answer that is not an object, or a "block_found"/"accepted" that is not
// a boolean, is the JSON library's error and changes nothing; a "reason" that
// is not a string is that error after the rejection has been counted. Always:
// accepted >= blocks and the rejection run is not negative.
#include "net/node_state.h"
#include "net/submit.h"
#include "tests/fuzz/fuzz_support.h"

#include <string>
#include <string_view>

using nlohmann::json;

namespace {

struct Counters {
  uint64_t accepted = 0;
  uint64_t blocks = 0;
  int32_t rejections = 0;

  bool operator==(const Counters&) const = default;
};

Counters read_counters() {
  return {g_accepted.load(), g_blocks.load(), g_consecutive_rejections.load()};
}

std::string text(const Counters& c) {
  return "accepted " + std::to_string(c.accepted) + ", blocks " + std::to_string(c.blocks) +
         ", rejections " + std::to_string(c.rejections);
}

// The counters after one answer, and whether the answer must raise an error.
Counters model(const json& answer, Counters c, bool& must_throw) {
  must_throw = true;
  if (!answer.is_object()) return c;
  const auto flag = [&](const char* key, bool& value) {
    const auto it = answer.find(key);
    if (it == answer.end()) return (value = false), true;
    if (!it->is_boolean()) return false;
    value = it->get<bool>();
    return true;
  };
  bool block = false;
  bool accepted = false;
  if (!flag("block_found", block)) return c;
  if (block) {
    ++c.blocks;
    ++c.accepted;
    c.rejections = 0;
    must_throw = false;
    return c;
  }
  if (!flag("accepted", accepted)) return c;
  if (accepted) {
    ++c.accepted;
    c.rejections = 0;
    must_throw = false;
    return c;
  }
  ++c.rejections;
  const auto reason = answer.find("reason");
  must_throw = reason != answer.end() && !reason->is_string();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_accepted = 0;
  g_blocks = 0;
  g_consecutive_rejections = 0;
  Counters expected;

  Work work;
  work.index = 1234;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int answers = 0; answers < 32 && start <= input.size(); ++answers) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const json answer = fuzz::parse(input.substr(start, end - start));
    start = end + 1;
    if (answer.is_discarded()) continue;

    bool must_throw = false;
    expected = model(answer, expected, must_throw);
    bool threw = false;
    try {
      apply_submit_response(answer, work);
    } catch (const json::type_error&) {
      threw = true;
    }
    const Counters got = read_counters();
    auto detail = [&] {
      return fuzz::describe(answer) + ": want " + text(expected) + ", got " + text(got);
    };
    fuzz::check(threw == must_throw,
                threw ? "a well-formed answer was an error" : "a malformed answer was applied", detail);
    fuzz::check(got == expected, "counters", detail);
    fuzz::check(got.accepted >= got.blocks && got.rejections >= 0, "counters inconsistent", detail);
  }
  return 0;
}
