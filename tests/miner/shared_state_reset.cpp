/*
 * Clears the global mining state group by group and holds a group's mutex only while clearing that
 * group, so two locks are never held together.
 */
#include "tests/miner/shared_state_reset.h"

#include "miner/shared_state.h"

#include <mutex>

void reset_shared_state_for_tests() {
  g_running = true;
  {
    std::lock_guard<std::mutex> lock(g_work_mu);
    g_work = Work{};
  }
  g_work_generation = 0;
  {
    std::lock_guard<std::mutex> lock(g_node_mu);
    g_node.clear();
  }
  g_total_attempts = 0;
  g_accepted = 0;
  g_blocks = 0;
  g_consecutive_rejections = 0;
  g_pause = 0;
  g_rejected = 0;
  g_stale = 0;
  g_submit_failed = 0;
  for (auto& slot : g_thread_attempts) slot = 0;
  {
    std::lock_guard<std::mutex> lock(g_rejection_reasons.mu);
    g_rejection_reasons.counts.clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_rom_cache.mu);
    g_rom_cache.roms.clear();
    g_rom_cache.order.clear();
  }
  // The identity is written without a lock, which is one reason no worker may be running here.
  g_private_key = nullptr;
  g_pubkey_hex.clear();
  g_miner_address.clear();
}
