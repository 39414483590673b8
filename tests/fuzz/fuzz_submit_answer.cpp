// A run of "/submit_work" answers read and counted as the submitter does.
//
// Input: one answer body a line (lines the transport would not read as JSON
// are skipped), up to 32 of them, applied in order to counters that start at
// 0. After every answer the counters must equal a model of the verdicts:
//   "block_found" true        -> a block and an accepted share, run reset;
//   else "accepted" true      -> an accepted share, run reset;
//   else                      -> the rejection run grows by one, and the
//                                reason ("unknown" when there is none) is
//                                counted as a refused share;
// an answer that is not an object, or a "block_found"/"accepted" that is not
// a boolean, is the JSON library's error and changes nothing; a "reason" that
// is not a string grows the run and loses the share ("answer not
// understood"), with no refused share counted. Always: accepted >= blocks and the rejection run is not
// negative. The returned verdict is "block found", "accepted" or "rejected: "
// and the reason as the console may show it (see expected_shown_reason). The
// table of refused shares by reason matches expected_reasons.
#include "miner/console_text.h"
#include "miner/mining_state.h"
#include "miner/submitter.h"
#include "protocol/share.h"
#include "tests/fuzz/fuzz_answer.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

struct Counters {
  uint64_t accepted = 0;
  uint64_t blocks = 0;
  int32_t rejections = 0;
  uint64_t refused = 0;  // rejected
  uint64_t stale = 0;
  uint64_t lost = 0;  // submit_failed

  bool operator==(const Counters&) const = default;
};

Counters read_counters(const ShareStats& s) {
  return {s.accepted.load(), s.blocks.load(), s.consecutive_rejections.load(), s.rejected.load(), s.stale.load(),
          s.submit_failed.load()};
}

std::string text(const Counters& c) {
  return "accepted " + std::to_string(c.accepted) + ", blocks " + std::to_string(c.blocks) +
         ", rejections " + std::to_string(c.rejections) + ", refused " + std::to_string(c.refused) +
         ", stale " + std::to_string(c.stale) + ", lost " + std::to_string(c.lost);
}

// The reason table keys a reason by its first 100 bytes; a reason counts as
// stale when its first 200 bytes hold "stale" in any case.
constexpr size_t kReasonKeyBytes = 100;
constexpr size_t kStaleScanBytes = 200;

bool says_stale(const std::string& reason) {
  std::string head = reason.substr(0, kStaleScanBytes);
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head.find("stale") != std::string::npos;
}

// The table of refused shares after one more reason: at most
// REJECTION_REASONS_KEPT distinct keys; a new key past that counts as "other".
void expected_reasons(std::map<std::string, uint64_t>& table, const std::string& reason) {
  std::string key = reason.substr(0, kReasonKeyBytes);
  if (table.count(key) == 0 && table.size() >= ShareStats::REJECTION_REASONS_KEPT) key = "other";
  ++table[key];
}

// What the verdict may show of a reason: when every byte is ASCII, exactly
// the first CONSOLE_TEXT_MAX_BYTES bytes with each C0 control and DEL as a
// \xNN escape, then "... (N more bytes)" for a longer reason. Other reasons
// are checked by check_shown_reason alone: no expectation (nullopt) for them.
std::optional<std::string> expected_shown_reason(const std::string& reason) {
  std::string out;
  const size_t kept = std::min(reason.size(), CONSOLE_TEXT_MAX_BYTES);
  for (size_t i = 0; i < reason.size(); ++i) {
    const auto byte = static_cast<unsigned char>(reason[i]);
    if (byte >= 0x80) return std::nullopt;
    if (i >= kept) continue;
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (kept < reason.size()) out += "... (" + std::to_string(reason.size() - kept) + " more bytes)";
  return out;
}

// What holds for any reason: no C0 control or DEL comes through raw, nor a
// C1 control in its UTF-8 form (0xC2 0x80 to 0xC2 0x9F), and a reason longer than CONSOLE_TEXT_MAX_BYTES is cut after at least
// CONSOLE_TEXT_MAX_BYTES - 3 of its bytes (a UTF-8 character is not split) and
// at most CONSOLE_TEXT_MAX_BYTES, with a note that counts the rest.
void check_shown_reason(const std::string& reason, const std::string& shown, const json& answer) {
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    fuzz::check(c >= 0x20 && c != 0x7f, "a control byte reached the verdict", answer);
    const bool c1 = c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(shown[i + 1]) <= 0x9f;
    fuzz::check(!c1, "a C1 control reached the verdict", answer);
  }
  if (reason.size() <= CONSOLE_TEXT_MAX_BYTES) return;
  constexpr std::string_view kOpen = "... (", kClose = " more bytes)";
  const size_t note = shown.rfind(kOpen);
  fuzz::check(note != std::string::npos && shown.ends_with(kClose),
              "a long reason shown without its cut note", answer);
  const std::string count = shown.substr(note + kOpen.size(), shown.size() - note - kOpen.size() - kClose.size());
  fuzz::check(!count.empty() && count.size() < 10 && count.find_first_not_of("0123456789") == std::string::npos,
              "the cut note's count", shown);
  const size_t rest = std::stoul(count);
  fuzz::check(rest >= reason.size() - CONSOLE_TEXT_MAX_BYTES && rest <= reason.size() - CONSOLE_TEXT_MAX_BYTES + 3,
              "a long reason cut at the wrong place",
              [&] { return std::to_string(reason.size()) + " bytes, " + count + " more"; });
}

// The counters after one answer, and whether the answer must raise an error;
// `verdict` receives "block found" or "accepted" for a share the node took,
// `reason` the reason of a counted rejection.
Counters model(const json& answer, Counters c, bool& must_throw, std::string& verdict,
               std::optional<std::string>& reason) {
  must_throw = true;
  verdict.clear();
  reason.reset();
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
    verdict = "block found";
    return c;
  }
  if (!flag("accepted", accepted)) return c;
  if (accepted) {
    ++c.accepted;
    c.rejections = 0;
    must_throw = false;
    verdict = "accepted";
    return c;
  }
  ++c.rejections;
  must_throw = false;
  const auto given = answer.find("reason");
  if (given != answer.end() && !given->is_string()) {
    ++c.lost;
    verdict = "answer not understood";
    return c;
  }
  reason = given == answer.end() ? std::string("unknown") : given->get<std::string>();
  ++c.refused;
  if (says_stale(*reason)) ++c.stale;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MiningState state(64);
  Counters expected;
  std::map<std::string, uint64_t> expected_table;

  Work work;
  work.index = 1234;
  Share share;
  share.work = std::make_shared<const PublishedWork>(PublishedWork{work, "https://node.example", 1});
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int answers = 0; answers < 32 && start <= input.size(); ++answers) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const json answer = fuzz::parse_answer(input.substr(start, end - start));
    start = end + 1;
    if (answer.is_discarded()) continue;

    bool must_throw = false;
    std::string want_verdict;
    std::optional<std::string> reason;
    expected = model(answer, expected, must_throw, want_verdict, reason);
    if (reason) expected_reasons(expected_table, *reason);
    bool threw = false;
    std::string verdict;
    try {
      verdict = count_verdict(state, share, read_submit_answer(answer));
    } catch (const json::type_error&) {
      threw = true;
    }
    const Counters got = read_counters(state.shares);
    auto detail = [&] {
      return fuzz::describe(answer) + ": want " + text(expected) + ", got " + text(got);
    };
    fuzz::check(threw == must_throw,
                threw ? "a well-formed answer was an error" : "a malformed answer was applied", detail);
    fuzz::check(got == expected, "counters", detail);
    fuzz::check(got.accepted >= got.blocks && got.rejections >= 0 && got.stale <= got.refused,
                "counters inconsistent", detail);

    const auto table = state.shares.rejection_reasons();
    fuzz::check(table == std::vector<std::pair<std::string, uint64_t>>(expected_table.begin(),
                                                                       expected_table.end()),
                "the table of refused shares by reason", [&] {
                  return fuzz::describe(answer) + ": want " + std::to_string(expected_table.size()) +
                         " reasons, got " + std::to_string(table.size());
                });
    if (threw) continue;

    if (!reason) {
      fuzz::check(verdict == want_verdict, "the verdict of a share the node took", verdict);
      continue;
    }
    fuzz::check(verdict.starts_with("rejected: "), "the verdict of a refused share", verdict);
    const std::string shown = verdict.substr(10);
    if (const auto want = expected_shown_reason(*reason)) {
      fuzz::check(shown == *want, "the reason shown in the verdict",
                  [&] { return shown + "\n  want " + *want; });
    }
    check_shown_reason(*reason, shown, answer);
  }
  return 0;
}
