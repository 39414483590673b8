// The miner's view of the network: the candidate nodes in the order they are
// asked, the peers discovery added, the pinned pool payout address, and the
// walk that finds work, the chain-tip poll and peer discovery built on them.
// Owned by the supervisor's thread: none of it is for two threads at once.
#pragma once

#include "net/failure_reason.h"
#include "net/http.h"
#include "net/node.h"
#include "protocol/work.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// Bytes of a peer URL at most; a longer "peers" entry is ignored.
inline constexpr size_t MAX_PEER_URL_BYTES = 2048;
// The time a walk over the candidates may spend on discovered peers: once it
// is used up, no further peer is asked (the nodes given on the command line,
// or the built-in ones, are always asked, and come first).
inline constexpr std::chrono::seconds WALK_TIME_BUDGET{15};

// Work a node handed out, with the node.
struct WorkOffer {
  std::string node;
  Work work;
};

// What one walk over the candidates found.
struct WorkSearch {
  std::optional<WorkOffer> offer;  // the first acceptable work, in list order
  // Work was on offer but the payout guard refused all of it.
  bool refused = false;
  // The payout guard's decision on each offer it saw, with the node (a pinned
  // or refused address is for the user to see).
  struct Payee {
    std::string node;
    PayeeCheck check;
    std::string address;  // the work's pool address
    std::string pinned;   // the address pinned before this offer
  };
  std::vector<Payee> payee_checks;
  // Every node that had nothing usable, and why.
  std::vector<NodeProblem> problems;
};

// What one chain-tip poll learned.
struct StatusReport {
  bool tip_moved = false;
  std::vector<std::string> new_peers;  // appended to the candidates, in order
  // Why discovery failed after the tip was compared (the poll then counts as
  // failed, the comparison still holds); empty when it did not.
  std::string discovery_failure;
};

class NodeClient {
 public:
  // How one node is asked for work; tests put in a node of their own.
  using FetchWork = std::function<bool(HttpSession&, const std::string& node, Work& work)>;

  NodeClient(std::vector<std::string> candidate_nodes, std::string own_address, TrustAnchors anchors);

  // Walks the candidates in order for the first one whose work is minable and
  // passes the payout guard. Discovered peers come after every listed node;
  // they are asked only within WALK_TIME_BUDGET, and one that yields nothing
  // usable goes to the back of the list. Never throws because of a node.
  WorkSearch find_work();

  // Asks the node's "/status" (5 s) for its chain tip and compares it with the
  // previous hash of the work being mined; learns new peers unless that work
  // pays a pool. Throws every failure of the request and of the answer.
  StatusReport poll_status(const std::string& node, const std::string& previous_hash, bool pool_payee);

  // The answer half of poll_status, without the network.
  StatusReport read_status(const nlohmann::json& answer, const std::string& previous_hash, bool pool_payee);

  // Appends every "https://" string of a "peers" value, of at most
  // MAX_PEER_URL_BYTES, that is not yet a candidate, while the list is below
  // MAX_CANDIDATE_NODES. Accepts an array, an object (its values in key
  // order), a single value, or null (nothing). Returns what was appended.
  std::vector<std::string> discover_peers(const nlohmann::json& peers);

  const std::vector<std::string>& candidate_nodes() const { return candidate_nodes_; }
  const std::string& pinned_pool_address() const { return pinned_pool_address_; }
  bool is_discovered(const std::string& node) const { return discovered_.count(node) != 0; }

  void set_fetch_work(FetchWork fetch) { fetch_ = std::move(fetch); }
  // Ends a request in progress early once the flag is set (shutdown).
  void set_abort_flag(const std::atomic<bool>* flag) { session_.set_abort_flag(flag); }

 private:
  HttpSession session_;
  std::vector<std::string> candidate_nodes_;
  // The candidates that discovery appended. A node given on the command line
  // (or a built-in one) is never among them.
  std::unordered_set<std::string> discovered_;
  std::string pinned_pool_address_;
  const std::string own_address_;
  FetchWork fetch_;
};
