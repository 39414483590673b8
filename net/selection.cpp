#include "net/selection.h"

#include "miner/shared_state.h"
#include "net/console.h"
#include "net/console_text.h"
#include "net/failure_reason.h"
#include "net/http.h"
#include "net/node.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_set>

std::optional<std::string> pick_working_node(const std::vector<std::string>& candidate_nodes,
                                             Work& work, const std::string& own_address) {
  for (const std::string& node : candidate_nodes) {
    try {
      if (fetch_work(node, work, own_address)) return node;
      report_node_problem(node, NodeRequest::Work, "no work on offer");
    } catch (...) {
      // An unreachable node or a malformed answer just means no work here.
      report_node_problem(node, NodeRequest::Work, current_failure_reason());
    }
  }
  return std::nullopt;
}

bool refresh_work(const std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address,
                  RefreshForm form, bool* refused) {
  Work work;
  std::optional<std::string> node = pick_working_node(candidate_nodes, work, g_miner_address);
  if (refused) *refused = false;
  if (node && !check_payee(*node, work, pinned_pool_address)) {
    if (refused) *refused = true;
    node.reset();
  }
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
    if (!known.insert(url).second) return;
    candidate_nodes.push_back(url);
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

bool apply_status_answer(const nlohmann::json& answer, std::vector<std::string>& candidate_nodes,
                         bool* tip_moved) {
  const std::string tip = answer.at("tip_hash").get<std::string>();

  bool moved = false;
  bool pool_payee = false;
  {
    std::lock_guard<std::mutex> lock(g_work_mu);
    moved = tip != g_work.previous_hash;
    pool_payee = g_work.has_pool_miner_address;
  }
  if (tip_moved) *tip_moved = moved;

  // While a pool is paid, its node's peers are not followed.
  if (!pool_payee && answer.is_object()) {
    if (auto peers = answer.find("peers"); peers != answer.end()) discover_peers(*peers, candidate_nodes);
  }
  return moved;
}

bool poll_status(std::vector<std::string>& candidate_nodes, bool* tip_moved) {
  std::string node;
  {
    std::lock_guard<std::mutex> lock(g_node_mu);
    node = g_node;
  }
  const nlohmann::json answer = http_get_json(node + "/status", NODE_REQUEST_TIMEOUT_SECONDS);
  return apply_status_answer(answer, candidate_nodes, tip_moved);
}
