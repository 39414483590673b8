// What the miner says when a request to a node fails: the node and the
// reason, the same message for the same node at most once a minute.
#pragma once

#include "net/failure_reason.h"


#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Decides which reports are written. Thread-safe.
class NodeReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds REPEAT_AFTER{60};
  // Messages remembered at most; past that the memory starts again.
  static constexpr size_t MESSAGES_KEPT = 4096;

  // True when this message about this node is to be written now: it is new
  // for the node, or it was last written a minute ago or longer.
  bool admit(const std::string& node, const std::string& message, Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Clock::time_point> last_;  // (node, message) -> written at
};

// What the first failed certificate check of a run adds below its line.
inline constexpr const char* CERTIFICATE_HINT =
    "  (the node's certificate did not verify: check the machine's clock and the URL's host name; a node whose "
    "certificate a private CA signed needs --ca-file PATH with that CA's certificate)";

// The line for a failed request: "  [NODE] no work: connection refused".
std::string node_problem_line(const std::string& node, NodeRequest request, const std::string& reason);

// The last answer of each node the miner asked (or was given): what was
// asked, "ok" or the reason it failed, and when. Kept for the monitoring API.
struct NodeResult {
  std::string node;
  std::string request;  // "work", "status", "submit"; empty: not asked yet
  std::string result;   // "ok", a failure reason, a share's verdict ("accepted", ...), or "not asked yet"
  std::chrono::system_clock::time_point at{};
};

// Failed requests to one node for one reason, for the metrics.
struct NodeFailureCount {
  std::string node;    // the URL without its credentials
  std::string reason;  // one of a fixed set of reasons (failure_category)
  uint64_t count = 0;
};

// The reason a metric label may carry: the failure reasons of
// net/failure_reason.h and the work search's own ("no work on offer", ...)
// as they are, "HTTP status NNN" for a three-digit status, anything else
// (a text from outside, a payee refusal) "other". Keeps the series bounded.
std::string failure_category(const std::string& reason);

// What the miner says and remembers about its nodes: failed requests on the
// console (limited as above) and each node's last result. Thread-safe.
class NodeReports {
 public:
  // Nodes remembered at most: as many as can be candidates.
  static constexpr size_t NODE_RESULTS_KEPT = 256;
  // (node, reason) pairs counted at most; past that a pair is counted under
  // the node "other".
  static constexpr size_t FAILURE_SERIES_KEPT = 256;

  // The candidates known at start-up, in their order, none asked yet.
  void note_candidate_nodes(const std::vector<std::string>& nodes);
  void note_result(const std::string& node, NodeRequest request, const std::string& result);
  // A failed request: its line on the console (at most once a minute for the
  // same node and reason) and the node's last result. The first failed
  // certificate check of the run also says what to do about it.
  void problem(const NodeProblem& problem);
  // In the order first noted.
  std::vector<NodeResult> results() const;
  // One failed request (problem() counts its own): the submissions' failures.
  void count_failure(const std::string& node, const std::string& reason);
  // Every pair counted so far, in no particular order.
  std::vector<NodeFailureCount> failures() const;

 private:
  NodeResult* slot(const std::string& node);  // under mu_

  NodeReportLimiter limiter_;
  mutable std::mutex mu_;
  bool certificate_hint_given_ = false;  // under mu_
  std::vector<NodeResult> results_;  // under mu_
  std::map<std::pair<std::string, std::string>, uint64_t> failures_;  // under mu_
};
