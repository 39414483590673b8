#include "miner/node_reports.h"

#include "miner/console.h"
#include "miner/console_text.h"

#include <algorithm>
#include <cstddef>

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

std::string failure_category(const std::string& reason) {
  static const char* const known[] = {
      "connection refused", "host unreachable", "could not connect", "timed out", "host name not found",
      "certificate check failed", "TLS handshake failed", "answer too large", "connection lost",
      "not a usable node URL", "answer not understood", "out of memory", "request failed", "no work on offer",
      "work that cannot be mined (a target of 0 or below, or no previous block)"};
  for (const char* k : known) {
    if (reason == k) return reason;
  }
  static const std::string http = "HTTP status ";
  if (reason.size() == http.size() + 3 && reason.compare(0, http.size(), http) == 0 &&
      std::all_of(reason.begin() + static_cast<std::ptrdiff_t>(http.size()), reason.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return reason;
  }
  return "other";
}

namespace {

// The URL with no user name or password at all: a label is kept by
// Prometheus and shown on every dashboard.
std::string without_userinfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", host), url.size());
  const size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace

void NodeReports::count_failure(const std::string& node, const std::string& reason) {
  std::string url = without_userinfo(node);
  if (url.size() > NODE_SHOWN_BYTES) url = url.substr(0, NODE_SHOWN_BYTES) + "...";
  auto key = std::make_pair(std::move(url), failure_category(reason));
  std::lock_guard<std::mutex> lock(mu_);
  auto found = failures_.find(key);
  if (found == failures_.end() && failures_.size() >= FAILURE_SERIES_KEPT) {
    key.first = "other";
    found = failures_.find(key);
  }
  if (found != failures_.end()) {
    ++found->second;
  } else if (failures_.size() < FAILURE_SERIES_KEPT + 64) {
    // The "other" node's pairs come on top: at most one per reason.
    failures_.emplace(std::move(key), 1);
  }
}

std::vector<NodeFailureCount> NodeReports::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<NodeFailureCount> out;
  out.reserve(failures_.size());
  for (const auto& [key, count] : failures_) out.push_back({key.first, key.second, count});
  return out;
}

void NodeReports::problem(const NodeProblem& problem) {
  count_failure(problem.node, problem.reason);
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
