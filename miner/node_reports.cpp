/*
 * Turns failed node requests into console lines and keeps the latest result of each node for
 * node_results. The install functions hand callbacks to the net layer: the failure one records the
 * reason, builds the line and prints it if the limiter admits it, the other only records. The
 * limiter and the result list have separate mutexes, taken in turn and not nested.
 */
#include "miner/node_reports.h"

#include "net/console.h"
#include "net/console_text.h"

namespace {

// Node text is the user's or a peer's: shown escaped and cut.
constexpr size_t NODE_SHOWN_BYTES = 200;

NodeReportLimiter g_limiter;

std::mutex g_results_mu;
std::vector<NodeResult> g_results;  // under g_results_mu

// Call with g_results_mu held and drop the pointer before releasing it, since a later push_back
// can move the entries. A new node past NODE_RESULTS_KEPT gets null and is not recorded.
NodeResult* result_slot(const std::string& node) {
  for (NodeResult& r : g_results) {
    if (r.node == node) return &r;
  }
  if (g_results.size() >= NODE_RESULTS_KEPT) return nullptr;
  g_results.push_back(NodeResult{node, "", "not asked yet", {}});
  return &g_results.back();
}

const char* request_name(NodeRequest request) {
  return request == NodeRequest::Work ? "work" : request == NodeRequest::Status ? "status" : "submit";
}

void print_node_problem(const std::string& node, NodeRequest request, const std::string& reason) {
  // Recorded before the limiter is asked, so a suppressed line still updates the node's result.
  note_node_result(node, request, reason);
  const std::string line = node_problem_line(node, request, reason);
  if (g_limiter.admit(node, line, NodeReportLimiter::Clock::now())) console_printf("\n%s\n", line.c_str());
}

}  // namespace

bool NodeReportLimiter::admit(const std::string& node, const std::string& message, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(node, message);
  auto found = last_.find(key);
  if (found != last_.end()) {
    // A refusal leaves the stored time alone, so a constant failure is still written once a
    // minute: written at 0 s, refused at 59 s, written again at 60 s.
    if (now - found->second < REPEAT_AFTER) return false;
    found->second = now;
    return true;
  }
  // Bounds the memory; messages written moments ago then count as new.
  if (last_.size() >= MESSAGES_KEPT) last_.clear();
  last_.emplace(std::move(key), now);
  return true;
}

std::string node_problem_line(const std::string& node, NodeRequest request, const std::string& reason) {
  const char* what = request == NodeRequest::Work     ? "no work"
                     : request == NodeRequest::Status ? "chain-tip poll failed"
                                                      : "share not delivered";
  std::string shown = console_text(node.substr(0, NODE_SHOWN_BYTES));
  if (node.size() > NODE_SHOWN_BYTES) shown += "...";
  return "  [" + shown + "] " + what + ": " + reason;
}

void install_node_problem_printer() { set_node_problem_reporter(print_node_problem); }

void install_node_result_recorder() { set_node_result_recorder(note_node_result); }

void note_candidate_nodes(const std::vector<std::string>& nodes) {
  std::lock_guard<std::mutex> lock(g_results_mu);
  for (const std::string& node : nodes) result_slot(node);
}

void note_node_result(const std::string& node, NodeRequest request, const std::string& result) {
  std::lock_guard<std::mutex> lock(g_results_mu);
  if (NodeResult* slot = result_slot(node)) {
    slot->request = request_name(request);
    slot->result = result;
    slot->at = std::chrono::system_clock::now();
  }
}

std::vector<NodeResult> node_results() {
  std::lock_guard<std::mutex> lock(g_results_mu);
  return g_results;
}
