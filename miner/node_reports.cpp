#include "miner/node_reports.h"

#include "miner/console.h"
#include "miner/console_text.h"

namespace {

// Node text is the user's or a peer's: shown escaped and cut.
constexpr size_t NODE_SHOWN_BYTES = 200;

const char* request_name(NodeRequest request) {
  return request == NodeRequest::Work ? "work" : request == NodeRequest::Status ? "status" : "submit";
}

}  // namespace

bool NodeReportLimiter::admit(const std::string& node, const std::string& message, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(node, message);
  auto found = last_.find(key);
  if (found != last_.end()) {
    if (now - found->second < REPEAT_AFTER) return false;
    found->second = now;
    return true;
  }
  if (last_.size() >= MESSAGES_KEPT) last_.clear();
  last_.emplace(std::move(key), now);
  return true;
}

std::string node_problem_line(const std::string& node, NodeRequest request, const std::string& reason) {
  const char* what = request == NodeRequest::Work     ? "no work"
                     : request == NodeRequest::Status ? "chain-tip poll failed"
                                                      : "share not delivered";
  const std::string url = without_password(node);
  std::string shown = console_text(url.substr(0, NODE_SHOWN_BYTES));
  if (url.size() > NODE_SHOWN_BYTES) shown += "...";
  return "  [" + shown + "] " + what + ": " + reason;
}

NodeResult* NodeReports::slot(const std::string& node) {
  for (NodeResult& r : results_) {
    if (r.node == node) return &r;
  }
  if (results_.size() >= NODE_RESULTS_KEPT) return nullptr;
  results_.push_back(NodeResult{node, "", "not asked yet", {}});
  return &results_.back();
}

void NodeReports::note_candidate_nodes(const std::vector<std::string>& nodes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& node : nodes) slot(node);
}

void NodeReports::note_result(const std::string& node, NodeRequest request, const std::string& result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (NodeResult* r = slot(node)) {
    r->request = request_name(request);
    r->result = result;
    r->at = std::chrono::system_clock::now();
  }
}

void NodeReports::problem(const NodeProblem& problem) {
  note_result(problem.node, problem.request, problem.reason);
  const std::string line = node_problem_line(problem.node, problem.request, problem.reason);
  if (!limiter_.admit(problem.node, line, NodeReportLimiter::Clock::now())) return;
  bool hint = false;
  if (problem.reason == CERTIFICATE_CHECK_FAILED) {
    std::lock_guard<std::mutex> lock(mu_);
    hint = !certificate_hint_given_;
    certificate_hint_given_ = true;
  }
  if (hint) {
    console_printf("\n%s\n%s\n", line.c_str(), CERTIFICATE_HINT);
  } else {
    console_printf("\n%s\n", line.c_str());
  }
}

std::vector<NodeResult> NodeReports::results() const {
  std::lock_guard<std::mutex> lock(mu_);
  return results_;
}
