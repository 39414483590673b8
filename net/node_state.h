// The part of the process-wide mining state that the node procedures
// (net/selection.h, net/submit.h) read and write: the published work and its
// node, the share counters and the wallet identity. The miner's own part (the
// run flag, the pause bits, the attempt counters, the ROM cache) and the
// locking rules of the whole are in miner/shared_state.h, which includes this.
//
// g_work_mu guards g_work, g_node_mu guards g_node; the counters are atomics,
// changed without locks. The identity is written once before any worker exists
// and only read afterwards.
#pragma once

#include "net/work.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern Work g_work;
extern std::mutex g_work_mu;
extern std::atomic<uint64_t> g_work_generation;

extern std::string g_node;
extern std::mutex g_node_mu;

extern std::atomic<uint64_t> g_accepted;
extern std::atomic<uint64_t> g_blocks;
extern std::atomic<int32_t> g_consecutive_rejections;
// Shares the node refused (stale ones among them), and shares lost because
// the submission failed.
extern std::atomic<uint64_t> g_rejected;
extern std::atomic<uint64_t> g_stale;
extern std::atomic<uint64_t> g_submit_failed;

// Counts a refused share under its reason (a rejection whose reason says
// "stale" also counts as stale). Keeps at most REJECTION_REASONS_KEPT reasons;
// later new ones count as "other".
inline constexpr size_t REJECTION_REASONS_KEPT = 16;
void note_rejected_share(const std::string& reason);
std::vector<std::pair<std::string, uint64_t>> rejection_reasons();

// The table behind note_rejected_share: counts by reason, under mu.
struct RejectionReasons {
  std::mutex mu;
  std::map<std::string, uint64_t> counts;
};
extern RejectionReasons g_rejection_reasons;

// Not owning: the loaded Wallet owns the key for the whole run.
extern EVP_PKEY* g_private_key;
extern std::string g_pubkey_hex;
extern std::string g_miner_address;
