#include "miner/shared_state.h"

#include <algorithm>
#include <cctype>
#include <thread>

std::atomic<bool> g_running{true};
std::atomic<uint32_t> g_pause{0};
std::atomic<int32_t> g_workers_running{0};
std::atomic<uint64_t> g_rejected{0};
std::atomic<uint64_t> g_stale{0};
std::atomic<uint64_t> g_submit_failed{0};
std::array<std::atomic<uint64_t>, THREAD_STATS_SLOTS> g_thread_attempts{};

namespace {
std::mutex g_reasons_mu;
std::map<std::string, uint64_t> g_reasons;  // under g_reasons_mu
constexpr size_t REASON_MAX_BYTES = 100;
}  // namespace

void note_rejected_share(const std::string& reason) {
  g_rejected.fetch_add(1);
  std::string lower = reason.substr(0, 200);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("stale") != std::string::npos) g_stale.fetch_add(1);
  std::string key = reason.substr(0, REASON_MAX_BYTES);
  std::lock_guard<std::mutex> lock(g_reasons_mu);
  if (g_reasons.count(key) == 0 && g_reasons.size() >= REJECTION_REASONS_KEPT) key = "other";
  ++g_reasons[key];
}

std::vector<std::pair<std::string, uint64_t>> rejection_reasons() {
  std::lock_guard<std::mutex> lock(g_reasons_mu);
  return {g_reasons.begin(), g_reasons.end()};
}

Work g_work;
std::mutex g_work_mu;
std::atomic<uint64_t> g_work_generation{0};

std::string g_node;
std::mutex g_node_mu;

std::atomic<uint64_t> g_total_attempts{0};
std::atomic<uint64_t> g_accepted{0};
std::atomic<uint64_t> g_blocks{0};
std::atomic<int32_t> g_consecutive_rejections{0};

RomCache g_rom_cache;

EVP_PKEY* g_private_key = nullptr;
std::string g_pubkey_hex;
std::string g_miner_address;

std::shared_ptr<const Rom> RomCache::lookup(const std::array<unsigned char, 32>& digest,
                                            const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  if (auto found = roms.find(key); found != roms.end()) return found->second;

  // Allocate and build before touching the cache, so that a failed
  // allocation leaves it as it was. The lock stays held during the build:
  // every other worker that needs a ROM waits here and then finds this one.
  auto rom = std::make_shared<Rom>(rom_size);
  builder(digest.data(), static_cast<uint32_t>(digest.size()), rom->data(),
          static_cast<uint32_t>(rom->size()));

  // Insert first, evict after: whatever throws on the way leaves roms and
  // order matching each other.
  const auto inserted = roms.emplace(key, std::move(rom)).first;
  try {
    order.push_back(key);
  } catch (...) {
    roms.erase(inserted);
    throw;
  }
  if (order.size() > ROM_CACHE_CAPACITY) {
    // Oldest inserted first. Workers still hashing with the evicted ROM keep
    // it alive through their own reference; it is freed when the last one
    // lets go.
    roms.erase(order.front());
    order.pop_front();
  }
  return inserted->second;
}

std::vector<std::string> RomCache::keys() const {
  std::lock_guard<std::mutex> lock(mu);
  return {order.begin(), order.end()};
}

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
    std::lock_guard<std::mutex> lock(g_reasons_mu);
    g_reasons.clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_rom_cache.mu);
    g_rom_cache.roms.clear();
    g_rom_cache.order.clear();
  }
  g_private_key = nullptr;
  g_pubkey_hex.clear();
  g_miner_address.clear();
}

void sleep_full(std::chrono::nanoseconds duration) {
  // Measured against the steady clock, so a sleep cut short by a signal goes
  // on for the time that remains.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(deadline - now);
  }
}
