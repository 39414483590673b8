// The node client's tunables. Each one is fixed by the network or by the
// miner's observable behaviour; the static_asserts state the rule each must keep.
#pragma once

#include <cstddef>

// Time limit of every request to a node, in seconds.
inline constexpr long NODE_REQUEST_TIMEOUT_SECONDS = 5;
static_assert(NODE_REQUEST_TIMEOUT_SECONDS > 0, "a request must be able to finish");

// Candidate nodes at most: peer discovery adds nothing once the list is this
// long. A node's "peers" could otherwise grow the list, and every walk over it
// for work, without bound.
inline constexpr size_t MAX_CANDIDATE_NODES = 256;
static_assert(MAX_CANDIDATE_NODES >= 16, "room for the given nodes and a real network's peers");
