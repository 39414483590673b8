// Node selection, work publication, chain-tip polling and peer discovery.
// All of it runs on the main thread.
#pragma once

#include "net/work.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Bytes of a peer URL at most; a longer "peers" entry is ignored.
inline constexpr size_t MAX_PEER_URL_BYTES = 2048;

// The time a walk over the candidates may spend on discovered peers: once it
// is used up, no further peer is asked (the nodes given on the command line,
// or the built-in ones, are always asked, and come first).
inline constexpr std::chrono::seconds WALK_TIME_BUDGET{15};

// The first candidate, in list order, whose "/work" yields minable work;
// `work` is filled by that node. Every failure of a node is swallowed and the
// next one is tried; all of them write into the same record. Work with a
// target of 0, or with index 0 and no previous hash, is passed over. Asks
// discovered peers only within WALK_TIME_BUDGET, and moves each one that gave
// nothing usable to the back of the list. Empty when none has work.
std::optional<std::string> pick_working_node(std::vector<std::string>& candidate_nodes, Work& work,
                                             const std::string& own_address);

// Which announce line refresh_work writes: at start-up it starts the line;
// under the supervisor it begins with a line feed to leave the hash-rate line.
enum class RefreshForm { Startup, Supervisor };

// Acquires work from the first candidate that has some and whose pool payout
// address check_payee accepts (a refused node is passed over like one without
// work, the walk going on to the next), then publishes node and work to the
// workers and writes the announce line. False, with nothing published, when no
// acceptable work; *refused (when given) then tells whether work was on offer
// but check_payee refused it.
bool refresh_work(std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address,
                  RefreshForm form, bool* refused = nullptr);

// Asks the current node's "/status" for its chain tip (5 s) and writes into
// `tip_moved` whether the tip differs from the previous_hash of the current
// work. Learns new peers unless the work names a pool payout address. Every
// failure is thrown. `tip_moved` receives the comparison as soon as it is
// made, so a caller still learns it when discovery fails afterwards.
void poll_status(std::vector<std::string>& candidate_nodes, bool& tip_moved);

// The answer half of poll_status, without the network.
void apply_status_answer(const nlohmann::json& answer, std::vector<std::string>& candidate_nodes, bool& tip_moved);

// Appends every "https://" string of a "peers" value, of at most
// MAX_PEER_URL_BYTES, that is not yet a candidate, writing "discovered new peer" for each. Accepts an array, an
// object (its values in key order), a single value, or null (nothing).
void discover_peers(const nlohmann::json& peers, std::vector<std::string>& candidate_nodes);
