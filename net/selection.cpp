#include "net/selection.h"

#include "net/console.h"
#include "net/console_text.h"
#include "net/failure_reason.h"
#include "net/http.h"
#include "net/node.h"
#include "net/node_state.h"
#include "net/tunables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace {

// The candidates that discovery appended, by URL. A node given on the command
// line (or a built-in one) is never among them: discovery skips every text
// that is already a candidate. Touched by the main thread only.
std::unordered_set<std::string>& discovered_peers() {
  static std::unordered_set<std::string> peers;
  return peers;
}

bool is_discovered(const std::string& node) { return discovered_peers().count(node) != 0; }

// Work that no worker can mine: no hash is below a target of 0, and index 0
// with no previous hash is how the workers recognise that nothing has been
// published yet, so they would wait on it for ever.
bool minable(const Work& work) {
  const bool zero_target = work.target == std::array<uint64_t, 4>{};
  return !zero_target && !(work.index == 0 && work.previous_hash.empty());
}

using Acceptance = std::function<bool(const std::string& node, const Work& work)>;

// The walk behind pick_working_node and refresh_work. The first candidate,
// in list order, whose work is minable and accepted wins. Discovered peers
// come after every listed node; they are asked only while the walk is within
// its time budget, and one that yields nothing usable goes to the back of the
// list, so that peers which accept a connection and never answer cost each
// walk at most the budget and the next walk asks others.
std::optional<std::string> walk(std::vector<std::string>& candidate_nodes, Work& work,
                                const std::string& own_address, const Acceptance& accept) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> chosen;
  std::vector<std::string> demoted;
  for (const std::string& node : candidate_nodes) {
    const bool peer = is_discovered(node);
    if (peer && std::chrono::steady_clock::now() - start >= WALK_TIME_BUDGET) break;
    bool usable = false;
    try {
      if (!fetch_work(node, work, own_address)) {
        report_node_problem(node, NodeRequest::Work, "no work on offer");
      } else if (!minable(work)) {
        report_node_problem(node, NodeRequest::Work, "work that cannot be mined (a target of 0, or no previous block)");
      } else {
        usable = accept(node, work);
      }
    } catch (...) {
      // An unreachable node or a malformed answer just means no work here.
      report_node_problem(node, NodeRequest::Work, current_failure_reason());
    }
    if (usable) {
      chosen = node;
      break;
    }
    if (peer) demoted.push_back(node);
  }
  if (!demoted.empty()) {
    const std::unordered_set<std::string> back(demoted.begin(), demoted.end());
    std::stable_partition(candidate_nodes.begin(), candidate_nodes.end(),
                          [&](const std::string& node) { return back.count(node) == 0; });
  }
  return chosen;
}

}  // namespace

std::optional<std::string> pick_working_node(std::vector<std::string>& candidate_nodes, Work& work,
                                             const std::string& own_address) {
  return walk(candidate_nodes, work, own_address, [](const std::string&, const Work&) { return true; });
}

bool refresh_work(std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address,
                  RefreshForm form, bool* refused) {
  Work work;
  bool any_refused = false;
  // A node whose work the payee check refuses is passed over like one without
  // work; the check has written its own explanation.
  const std::optional<std::string> node =
      walk(candidate_nodes, work, g_miner_address, [&](const std::string& url, const Work& offered) {
        const bool accepted = check_payee(url, offered, pinned_pool_address);
        any_refused = any_refused || !accepted;
        return accepted;
      });
  if (refused) *refused = !node && any_refused;
  if (!node) return false;

  {
    std::lock_guard<std::mutex> lock(g_node_mu);
    g_node = *node;
  }
  {
    std::lock_guard<std::mutex> lock(g_work_mu);
    g_work = work;
  }
  // Only after the work is complete and its lock released, so that a worker
  // seeing the new generation finds the new work under the lock.
  g_work_generation.fetch_add(1);
  g_consecutive_rejections.exchange(0);

  console_printf(form == RefreshForm::Startup
                  ? "[%s] hit=%s  freq=%.6f MHz  score=%.4f  difficulty=%lld\n"
                  : "\n[%s] hit=%s  freq=%.6f MHz  score=%.4f  difficulty=%lld\n",
              console_text(*node).c_str(), console_text(work.source_name).c_str(), work.freq_mhz, work.verification_score,
              static_cast<long long>(work.difficulty));
  std::fflush(stdout);
  return true;
}

void discover_peers(const nlohmann::json& peers, std::vector<std::string>& candidate_nodes) {
  if (peers.is_null() || candidate_nodes.size() >= MAX_CANDIDATE_NODES) return;
  // One set per answer keeps a long peer list linear; a search of the whole
  // candidate list per peer made a large answer stall the supervisor.
  std::unordered_set<std::string> known(candidate_nodes.begin(), candidate_nodes.end());
  auto consider = [&](const nlohmann::json& peer) {
    if (!peer.is_string()) return;
    const std::string& url = peer.get_ref<const std::string&>();
    if (!std::string_view(url).starts_with("https://")) return;
    // No real node's address is this long; a node could otherwise hand out
    // megabytes of one URL per answer, to be kept and printed.
    if (url.size() > MAX_PEER_URL_BYTES) return;
    if (!known.insert(url).second) return;
    candidate_nodes.push_back(url);
    discovered_peers().insert(url);
    console_printf("\n  discovered new peer: %s\n", console_text(url).c_str());
    std::fflush(stdout);
  };
  if (peers.is_array() || peers.is_object()) {
    // An object's values come in ascending key order.
    for (const auto& peer : peers) {
      if (candidate_nodes.size() >= MAX_CANDIDATE_NODES) break;
      consider(peer);
    }
  } else {
    consider(peers);
  }
}

void apply_status_answer(const nlohmann::json& answer, std::vector<std::string>& candidate_nodes, bool& tip_moved) {
  const std::string tip = answer.at("tip_hash").get<std::string>();

  bool pool_payee = false;
  {
    std::lock_guard<std::mutex> lock(g_work_mu);
    tip_moved = tip != g_work.previous_hash;
    pool_payee = g_work.has_pool_miner_address;
  }

  // While a pool is paid, its node's peers are not followed. The at() above
  // has already refused anything but an object.
  if (!pool_payee) {
    if (auto peers = answer.find("peers"); peers != answer.end()) discover_peers(*peers, candidate_nodes);
  }
}

void poll_status(std::vector<std::string>& candidate_nodes, bool& tip_moved) {
  std::string node;
  {
    std::lock_guard<std::mutex> lock(g_node_mu);
    node = g_node;
  }
  const nlohmann::json answer = http_get_json(node + "/status", NODE_REQUEST_TIMEOUT_SECONDS);
  apply_status_answer(answer, candidate_nodes, tip_moved);
}
