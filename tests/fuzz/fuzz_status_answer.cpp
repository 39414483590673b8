// A node's "/status" answer: the chain-tip comparison and peer discovery into
// the candidate list.
//
// Input: the first byte sets the current work (bit 0: it names a pool payout
// address, so peers must be ignored; bit 1: its previous_hash is empty rather
// than "00ab"); the rest is a JSON document. Properties:
// - apply_status_answer ends with a result or the JSON library's error, and an
//   error leaves the list untouched;
// - the tip flag is whether "tip_hash" differs from the work's previous_hash;
// - the list only grows; everything appended starts with "https://", was not
//   in the list before and is appended once; nothing is appended while a pool
//   is paid; and what is appended is exactly the new "https://" strings of
//   "peers", in order (array elements, object values by key, or one value).
#include "net/node_state.h"
#include "net/selection.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

const std::vector<std::string> kInitialCandidates = {
    "https://node-a.example",
    "https://node-b.example/",
    "https://node-a.example",  // a duplicate from the command line stays
    "http://plain.example",
};

// The peers the answer should add, given the list before it.
std::vector<std::string> expected_additions(const json& answer, bool pool_payee) {
  std::vector<std::string> known = kInitialCandidates;
  std::vector<std::string> added;
  if (pool_payee || !answer.is_object()) return added;
  const auto peers = answer.find("peers");
  if (peers == answer.end() || peers->is_null()) return added;

  auto consider = [&](const json& peer) {
    if (!peer.is_string()) return;
    const std::string& url = peer.get_ref<const std::string&>();
    if (url.compare(0, 8, "https://") != 0) return;
    if (std::count(known.begin(), known.end(), url) != 0) return;
    known.push_back(url);
    added.push_back(url);
  };
  if (peers->is_array()) {
    for (const json& peer : *peers) consider(peer);
  } else if (peers->is_object()) {
    for (const auto& [key, peer] : peers->items()) consider(peer);
  } else {
    consider(*peers);
  }
  return added;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pool_payee = (data[0] & 1) != 0;
  const std::string previous_hash = (data[0] & 2) != 0 ? "" : "00ab";
  const json answer = fuzz::parse(data + 1, size - 1);
  if (answer.is_discarded()) return 0;

  {
    std::lock_guard<std::mutex> lock(g_work_mu);
    g_work = Work{};
    g_work.index = 5;
    g_work.previous_hash = previous_hash;
    g_work.has_pool_miner_address = pool_payee;
  }

  std::vector<std::string> candidates = kInitialCandidates;
  bool moved = false;
  bool threw = false;
  try {
    apply_status_answer(answer, candidates, moved);
  } catch (const json::exception&) {
    threw = true;
  }

  const json& doc = answer;
  const bool tip_readable =
      answer.is_object() && answer.contains("tip_hash") && answer.at("tip_hash").is_string();
  fuzz::check(threw == !tip_readable, "error iff \"tip_hash\" is not a string member", doc);
  if (threw) {
    fuzz::check(candidates == kInitialCandidates, "a failed answer changed the list", doc);
    return 0;
  }

  fuzz::check(moved == (answer.at("tip_hash").get_ref<const std::string&>() != previous_hash),
              "tip moved iff it differs from the work's previous_hash", doc);

  fuzz::check(candidates.size() >= kInitialCandidates.size() &&
                  std::equal(kInitialCandidates.begin(), kInitialCandidates.end(), candidates.begin()),
              "the list did not only grow", doc);
  const std::vector<std::string> added(candidates.begin() + kInitialCandidates.size(),
                                       candidates.end());
  for (size_t i = 0; i < added.size(); ++i) {
    fuzz::check(added[i].compare(0, 8, "https://") == 0, "a peer without \"https://\" was added",
                added[i]);
    fuzz::check(std::count(candidates.begin(), candidates.end(), added[i]) == 1,
                "a peer was added that was already a candidate", added[i]);
  }
  fuzz::check(!pool_payee || added.empty(), "peers followed while a pool is paid", doc);
  fuzz::check(added == expected_additions(answer, pool_payee), "the added peers", doc);
  return 0;
}
