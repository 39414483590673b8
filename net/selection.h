// Node selection, work publication, chain-tip polling and peer discovery.
// All of it runs on the main thread.
#pragma once

#include "net/work.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The first candidate, in list order, whose "/work" yields work; `work` is
// filled by that node. Every failure of a node is swallowed and the next one
// is tried; all of them write into the same record. Empty when none has work.
std::optional<std::string> pick_working_node(const std::vector<std::string>& candidate_nodes,
                                             Work& work, const std::string& own_address);

// Which announce line refresh_work writes: at start-up it starts the line;
// under the supervisor it begins with a line feed to leave the hash-rate line.
enum class RefreshForm { Startup, Supervisor };

// Acquires work from the first candidate that has some, lets check_payee vet a
// pool payout address, then publishes node and work to the workers and writes
// the announce line. False, with nothing published, when no acceptable work;
// *refused (when given) then tells whether work was on offer but check_payee
// refused it.
bool refresh_work(const std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address,
                  RefreshForm form, bool* refused = nullptr);

// Asks the current node's "/status" for its chain tip (5 s): true when the tip
// differs from the previous_hash of the current work. Learns new peers unless
// the work names a pool payout address. Every failure is thrown. When
// `tip_moved` is given it receives the tip comparison as soon as it is made,
// so a caller still learns it when discovery fails afterwards.
bool poll_status(std::vector<std::string>& candidate_nodes, bool* tip_moved = nullptr);

// The answer half of poll_status, without the network.
bool apply_status_answer(const nlohmann::json& answer, std::vector<std::string>& candidate_nodes,
                         bool* tip_moved = nullptr);

// Appends every "https://" string of a "peers" value that is not yet a
// candidate, writing "discovered new peer" for each. Accepts an array, an
// object (its values in key order), a single value, or null (nothing).
void discover_peers(const nlohmann::json& peers, std::vector<std::string>& candidate_nodes);
