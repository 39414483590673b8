#include "miner/shared_state.h"

#include <thread>

std::atomic<bool> g_running{true};
std::atomic<uint32_t> g_pause{0};
std::atomic<int32_t> g_workers_running{0};
std::array<std::atomic<uint64_t>, THREAD_STATS_SLOTS> g_thread_attempts{};

std::atomic<uint64_t> g_total_attempts{0};

RomCache g_rom_cache;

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

void sleep_full(std::chrono::nanoseconds duration) {
  // Measured against the steady clock, so a sleep cut short by a signal goes
  // on for the time that remains.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(deadline - now);
  }
}
