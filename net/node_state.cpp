/*
 * Holds the mining state shared between threads and tallies refused shares: each one raises the
 * total, possibly the stale count, and one entry of a bounded table that is copied out under its
 * mutex.
 */
#include "net/node_state.h"

#include <algorithm>
#include <cctype>

Work g_work;
std::mutex g_work_mu;
std::atomic<uint64_t> g_work_generation{0};

std::string g_node;
std::mutex g_node_mu;

std::atomic<uint64_t> g_accepted{0};
std::atomic<uint64_t> g_blocks{0};
std::atomic<int32_t> g_consecutive_rejections{0};
std::atomic<uint64_t> g_rejected{0};
std::atomic<uint64_t> g_stale{0};
std::atomic<uint64_t> g_submit_failed{0};

RejectionReasons g_rejection_reasons;

EVP_PKEY* g_private_key = nullptr;
std::string g_pubkey_hex;
std::string g_miner_address;

namespace {
constexpr size_t REASON_MAX_BYTES = 100;
}  // namespace

void note_rejected_share(const std::string& reason) {
  g_rejected.fetch_add(1);
  // A long reason is searched only in its first 200 bytes; lowering them lets "Stale" and "STALE"
  // match alike.
  std::string lower = reason.substr(0, 200);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("stale") != std::string::npos) g_stale.fetch_add(1);
  std::string key = reason.substr(0, REASON_MAX_BYTES);
  std::lock_guard<std::mutex> lock(g_rejection_reasons.mu);
  auto& counts = g_rejection_reasons.counts;
  // A known reason still counts when the table is full; a 17th distinct one goes to "other", which
  // can itself be a 17th entry.
  if (counts.count(key) == 0 && counts.size() >= REJECTION_REASONS_KEPT) key = "other";
  ++counts[key];
}

std::vector<std::pair<std::string, uint64_t>> rejection_reasons() {
  std::lock_guard<std::mutex> lock(g_rejection_reasons.mu);
  return {g_rejection_reasons.counts.begin(), g_rejection_reasons.counts.end()};
}
