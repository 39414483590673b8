#include "net/node_client.h"

#include "net/tunables.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Work that no worker can mine: no hash is below a target of 0 or below a
// negative one, and index 0 with no previous hash is how "nothing published
// yet" looks.
bool minable(const Work& work) {
  const bool zero_target = work.target == std::array<uint64_t, 4>{};
  return !zero_target && !work.target_negative && !(work.index == 0 && work.previous_hash.empty());
}

}  // namespace

NodeClient::NodeClient(std::vector<std::string> candidate_nodes, std::string own_address, TrustAnchors anchors)
    : session_(anchors), candidate_nodes_(std::move(candidate_nodes)), own_address_(std::move(own_address)) {
  fetch_ = [this](HttpSession& session, const std::string& node, Work& work) {
    return ::fetch_work(session, node, work, own_address_);
  };
}

WorkSearch NodeClient::find_work() {
  WorkSearch search;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> demoted;
  bool any_refused = false;
  // Every node writes into the same record, as a walk always has.
  Work work;
  for (const std::string& node : candidate_nodes_) {
    const bool peer = is_discovered(node);
    if (peer && std::chrono::steady_clock::now() - start >= WALK_TIME_BUDGET) break;
    if (session_.aborted()) break;  // the miner is stopping
    bool usable = false;
    try {
      if (!fetch_(session_, node, work)) {
        search.problems.push_back({node, NodeRequest::Work, "no work on offer"});
      } else if (!minable(work)) {
        search.problems.push_back(
            {node, NodeRequest::Work, "work that cannot be mined (a target of 0 or below, or no previous block)"});
      } else {
        const std::string pinned_before = pinned_pool_address_;
        const PayeeCheck check = check_payee(work, pinned_pool_address_);
        if (check.outcome != PayeeCheck::Outcome::OwnAddress && check.outcome != PayeeCheck::Outcome::SameAsPinned) {
          search.payee_checks.push_back({node, check, work.pool_miner_address, pinned_before});
        }
        usable = check.accepted();
        any_refused = any_refused || !usable;
      }
    } catch (const std::exception& e) {
      // An unreachable node or a malformed answer just means no work here.
      search.problems.push_back({node, NodeRequest::Work, failure_reason(e)});
    }
    if (usable) {
      search.offer = WorkOffer{node, std::move(work)};
      break;
    }
    if (peer) demoted.push_back(node);
  }
  if (!demoted.empty()) {
    const std::unordered_set<std::string> back(demoted.begin(), demoted.end());
    std::stable_partition(candidate_nodes_.begin(), candidate_nodes_.end(),
                          [&](const std::string& node) { return back.count(node) == 0; });
  }
  search.refused = !search.offer && any_refused;
  return search;
}

std::vector<std::string> NodeClient::discover_peers(const nlohmann::json& peers) {
  std::vector<std::string> added;
  if (peers.is_null() || candidate_nodes_.size() >= MAX_CANDIDATE_NODES) return added;
  // One set per answer keeps a long peer list linear; a search of the whole
  // candidate list per peer made a large answer stall the supervisor.
  std::unordered_set<std::string> known(candidate_nodes_.begin(), candidate_nodes_.end());
  auto consider = [&](const nlohmann::json& peer) {
    if (!peer.is_string()) return;
    const std::string& url = peer.get_ref<const std::string&>();
    if (!std::string_view(url).starts_with("https://")) return;
    // No real node's address is this long; a node could otherwise hand out
    // megabytes of one URL per answer, to be kept and printed.
    if (url.size() > MAX_PEER_URL_BYTES) return;
    if (!known.insert(url).second) return;
    candidate_nodes_.push_back(url);
    discovered_.insert(url);
    added.push_back(url);
  };
  if (peers.is_array() || peers.is_object()) {
    // An object's values come in ascending key order.
    for (const auto& peer : peers) {
      if (candidate_nodes_.size() >= MAX_CANDIDATE_NODES) break;
      consider(peer);
    }
  } else {
    consider(peers);
  }
  return added;
}

StatusReport NodeClient::read_status(const nlohmann::json& answer, const std::string& previous_hash,
                                     bool pool_payee) {
  StatusReport report;
  report.tip_moved = answer.at("tip_hash").get<std::string>() != previous_hash;
  // While a pool is paid, its node's peers are not followed. The at() above
  // has already refused anything but an object.
  if (!pool_payee) {
    if (auto peers = answer.find("peers"); peers != answer.end()) {
      try {
        report.new_peers = discover_peers(*peers);
      } catch (const std::exception& e) {
        report.discovery_failure = failure_reason(e);
      }
    }
  }
  return report;
}

StatusReport NodeClient::poll_status(const std::string& node, const std::string& previous_hash, bool pool_payee) {
  return read_status(session_.get_json(node + "/status", NODE_REQUEST_TIMEOUT_SECONDS), previous_hash, pool_payee);
}
