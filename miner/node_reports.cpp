#include "miner/node_reports.h"

#include "net/console.h"
#include "net/console_text.h"

namespace {

// Node text is the user's or a peer's: shown escaped and cut.
constexpr size_t NODE_SHOWN_BYTES = 200;

NodeReportLimiter g_limiter;

void print_node_problem(const std::string& node, NodeRequest request, const std::string& reason) {
  const std::string line = node_problem_line(node, request, reason);
  if (g_limiter.admit(node, line, NodeReportLimiter::Clock::now())) console_printf("\n%s\n", line.c_str());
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
  std::string shown = console_text(node.substr(0, NODE_SHOWN_BYTES));
  if (node.size() > NODE_SHOWN_BYTES) shown += "...";
  return "  [" + shown + "] " + what + ": " + reason;
}

void install_node_problem_printer() { set_node_problem_reporter(print_node_problem); }
