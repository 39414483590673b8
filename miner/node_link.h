// The miner's side of the node client: runs its walk and its poll, publishes
// the work it finds to the workers, and says on the console what happened
// (the work line, discovered peers, the payout guard's lines, failed
// requests). The node client itself prints nothing.
#pragma once

#include "miner/mining_state.h"
#include "miner/run_report.h"
#include "miner/supervisor.h"
#include "net/node_client.h"

#include <string>

// Which work line a publication writes: at start-up it starts the line;
// under the supervisor it begins with a line feed to leave the hash-rate line.
enum class RefreshForm { Startup, Supervisor };

// The line the payout guard's decision on an offer gets (empty: none).
std::string payee_line(const WorkSearch::Payee& payee);

// The line for a peer that discovery added.
std::string discovered_peer_line(const std::string& peer);

class NodeLink {
 public:
  NodeLink(MiningState& state, NodeClient& client, NodesUsed& nodes_used)
      : state_(state), client_(client), nodes_used_(nodes_used) {}

  // Walks the candidates; publishes the first acceptable work and writes its
  // line. Published, or why not.
  Supervisor::Refresh refresh(RefreshForm form);

  // The chain-tip poll of the node whose work is current.
  Supervisor::PollOutcome poll();

  // The supervisor's hooks on the real clock and these two.
  Supervisor::Hooks hooks();

 private:
  MiningState& state_;
  NodeClient& client_;
  NodesUsed& nodes_used_;
};
