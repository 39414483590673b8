// A node's "/status" answer: the chain-tip comparison and peer discovery into
// the candidate list.
//
// Input: the first byte sets the current work and the list the answer meets
// (bit 0: the work names a pool payout address, so peers must be ignored;
// bit 1: its previous_hash is empty rather than "00ab"; bits 2 and 3: how full
// the candidate list already is, see starting_candidates); the rest is the
// answer's body, read as the transport reads it. Properties:
// - NodeClient::read_status ends with a report or the JSON library's error,
//   and an error leaves the list untouched;
// - the tip flag is whether "tip_hash" differs from the work's previous_hash;
// - the list only grows, and discovery never takes it past
//   MAX_CANDIDATE_NODES; everything appended starts with "https://", has at
//   most MAX_PEER_URL_BYTES, was not in the list before and is appended once;
//   nothing is appended while a pool is paid; what is appended is exactly
//   what expected_additions says, and the report names exactly that.
#include "net/node_client.h"
#include "net/tunables.h"
#include "tests/fuzz/fuzz_answer.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

const std::vector<std::string> kGivenCandidates = {
    "https://node-a.example",
    "https://node-b.example/",
    "https://node-a.example",  // a duplicate from the command line stays
    "http://plain.example",
};

// The list before the answer: the given nodes, then discovered peers
// ("https://peer-N.example") up to a length picked by `fill`:
//   0: the given nodes alone;
//   1: room for three more peers below MAX_CANDIDATE_NODES;
//   2: room for one;
//   3: already two past the cap (a command line may name that many nodes).
std::vector<std::string> build_candidates(unsigned fill) {
  std::vector<std::string> list = kGivenCandidates;
  size_t length = list.size();
  switch (fill) {
    case 1: length = MAX_CANDIDATE_NODES - 3; break;
    case 2: length = MAX_CANDIDATE_NODES - 1; break;
    case 3: length = MAX_CANDIDATE_NODES + 2; break;
    default: break;
  }
  for (size_t i = 0; list.size() < length; ++i) list.push_back("https://peer-" + std::to_string(i) + ".example");
  return list;
}

// The four lists, built once: the answer's run does not pay for them.
const std::vector<std::string>& starting_candidates(unsigned fill) {
  static const std::vector<std::string> lists[4] = {build_candidates(0), build_candidates(1),
                                                    build_candidates(2), build_candidates(3)};
  return lists[fill & 3];
}

// The peers the answer should add to the list `before`: nothing while a pool
// is paid or when "peers" is absent or null; else the "peers" strings in order
// (array elements, object values by key, or the one value) that start with
// "https://", have at most MAX_PEER_URL_BYTES, and are not yet in the list,
// each once, for as long as the list is shorter than MAX_CANDIDATE_NODES.
std::vector<std::string> expected_additions(const json& answer, bool pool_payee,
                                            const std::vector<std::string>& before) {
  std::vector<std::string> known = before;
  std::vector<std::string> added;
  if (pool_payee || !answer.is_object()) return added;
  const auto peers = answer.find("peers");
  if (peers == answer.end() || peers->is_null()) return added;

  auto consider = [&](const json& peer) {
    if (known.size() >= MAX_CANDIDATE_NODES) return;
    if (!peer.is_string()) return;
    const std::string& url = peer.get_ref<const std::string&>();
    if (url.compare(0, 8, "https://") != 0) return;
    if (url.size() > MAX_PEER_URL_BYTES) return;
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
  const std::vector<std::string>& before = starting_candidates(data[0] >> 2);
  const json answer = fuzz::parse_answer(data + 1, size - 1);
  if (answer.is_discarded()) return 0;

  NodeClient client(before, "", nullptr);
  StatusReport report;
  bool threw = false;
  try {
    report = client.read_status(answer, previous_hash, pool_payee);
  } catch (const json::exception&) {
    threw = true;
  }
  const std::vector<std::string>& candidates = client.candidate_nodes();
  const bool moved = report.tip_moved;

  const json& doc = answer;
  const bool tip_readable =
      answer.is_object() && answer.contains("tip_hash") && answer.at("tip_hash").is_string();
  fuzz::check(threw == !tip_readable, "error iff \"tip_hash\" is not a string member", doc);
  if (threw) {
    fuzz::check(candidates == before, "a failed answer changed the list", doc);
    return 0;
  }

  fuzz::check(moved == (answer.at("tip_hash").get_ref<const std::string&>() != previous_hash),
              "tip moved iff it differs from the work's previous_hash", doc);

  fuzz::check(candidates.size() >= before.size() &&
                  std::equal(before.begin(), before.end(), candidates.begin()),
              "the list did not only grow", doc);
  const std::vector<std::string> added(candidates.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                       candidates.end());
  fuzz::check(added.empty() || candidates.size() <= MAX_CANDIDATE_NODES,
              "discovery took the list past MAX_CANDIDATE_NODES",
              [&] { return std::to_string(before.size()) + " -> " + std::to_string(candidates.size()); });
  for (size_t i = 0; i < added.size(); ++i) {
    fuzz::check(added[i].compare(0, 8, "https://") == 0, "a peer without \"https://\" was added",
                added[i]);
    fuzz::check(added[i].size() <= MAX_PEER_URL_BYTES, "a peer over MAX_PEER_URL_BYTES was added",
                [&] { return std::to_string(added[i].size()) + " bytes"; });
    fuzz::check(std::count(candidates.begin(), candidates.end(), added[i]) == 1,
                "a peer was added that was already a candidate", added[i]);
  }
  fuzz::check(!pool_payee || added.empty(), "peers followed while a pool is paid", doc);
  fuzz::check(added == expected_additions(answer, pool_payee, before), "the added peers", doc);
  fuzz::check(report.new_peers == added, "the report names what was added", doc);
  fuzz::check(report.discovery_failure.empty(), "discovery failed", doc);
  return 0;
}
