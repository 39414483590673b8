// The process-wide mining state shared by the supervisor (main thread) and the
// worker threads, and the miner's tunables. The part that the node procedures
// write (work, node, share counters, identity) and the node client's tunables
// live in net/ (net/node_state.h, net/tunables.h), below both.
//
// Locking rules: g_work_mu guards g_work, g_node_mu guards g_node, the
// rejection reasons and the ROM cache have their own mutexes. No thread holds
// two of them at once and none is held across a network request. The counters
// are atomics, changed without locks. The identity (g_private_key,
// g_pubkey_hex, g_miner_address) is written once before any worker exists and
// only read afterwards.
#pragma once

#include "hash/velquor.h"
#include "net/node_state.h"
#include "net/tunables.h"
#include "platform/rom_memory.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Tunables. Each one is fixed by the network or by the miner's observable
// behaviour; the static_asserts state the rule each must keep.

// Bytes of one ROM; nodes hash against a ROM of exactly this size (the hash
// module's, hash/velquor.h).
inline constexpr uint32_t ROM_SIZE = VELQUOR_ROM_SIZE;

// ROMs kept at most (3 x 32 MiB); one more is held while a new one is built.
inline constexpr size_t ROM_CACHE_CAPACITY = 3;
static_assert(ROM_CACHE_CAPACITY >= 1, "a worker needs at least its own ROM in the cache");

// Attempts a worker counts locally before adding them to g_total_attempts.
inline constexpr int32_t ATTEMPT_FLUSH_THRESHOLD = 20000;
static_assert(ATTEMPT_FLUSH_THRESHOLD > 0, "the batch must flush");

// Attempts also reach g_total_attempts at least this often, so that the rate
// is right however slowly a machine hashes.
inline constexpr std::chrono::milliseconds ATTEMPT_FLUSH_INTERVAL{1000};

// How long a worker sleeps while no work has been published.
inline constexpr std::chrono::milliseconds NO_WORK_SLEEP{50};
static_assert(NO_WORK_SLEEP.count() > 0, "an idle worker must not spin");

// The supervisor's tick, and when its poll and display fall due.
inline constexpr std::chrono::milliseconds SUPERVISOR_TICK{200};
inline constexpr double POLL_INTERVAL_SECONDS = 3.0;
inline constexpr double DISPLAY_INTERVAL_SECONDS = 1.0;
static_assert(SUPERVISOR_TICK.count() > 0 && SUPERVISOR_TICK.count() <= 1000,
              "the tick must be positive and no longer than the display interval");

// More than this many rejected shares in a row make the supervisor fetch new work.
inline constexpr int32_t REJECTION_THRESHOLD = 4;
// This many failed chain-tip polls in a row make the supervisor fetch new work.
inline constexpr int FAILED_POLLS_FOR_NEW_WORK = 3;
// Display samples the hash rate is averaged over.
inline constexpr size_t RATE_WINDOW_SAMPLES = 5;
static_assert(REJECTION_THRESHOLD >= 0 && FAILED_POLLS_FOR_NEW_WORK >= 1 && RATE_WINDOW_SAMPLES >= 1,
              "the supervisor's thresholds must be reachable");

// ---------------------------------------------------------------------------
// ROM cache.

using Rom = RomMemory;

// Up to ROM_CACHE_CAPACITY ROMs by key (hex SHA-256 of the ROM seed text),
// evicted oldest-inserted first; a lookup does not refresh an entry's age.
// ROMs are held through shared ownership: a worker keeps its ROM valid after
// the cache has evicted it, until the worker moves on to other work.
struct RomCache {
  // Fills rom[0..rom_len) from the seed; velquor_build_rom in the miner.
  using Builder = void (*)(const uint8_t* seed, uint32_t seed_len, uint8_t* rom, uint32_t rom_len);

  explicit RomCache(size_t rom_size = ROM_SIZE, Builder builder = velquor_build_rom)
      : rom_size(rom_size), builder(builder) {}

  // Returns the ROM of the key, building it from the 32-byte digest on a miss.
  // The build runs under the cache lock, so a ROM is never built twice at the
  // same time and the other workers wait for it and then find it.
  std::shared_ptr<const Rom> lookup(const std::array<unsigned char, 32>& digest, const std::string& key);

  // The cached keys, oldest first.
  std::vector<std::string> keys() const;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const Rom>> roms;
  std::deque<std::string> order;

  const size_t rom_size;
  const Builder builder;
};

// ---------------------------------------------------------------------------
// The shared state.

extern std::atomic<bool> g_running;

// Why the workers do not hash (bits; 0 while they mine). They look once a
// batch and sleep in NO_WORK_SLEEP steps while any bit is set.
inline constexpr uint32_t PAUSE_NO_WORK = 1;  // no node has work that can be mined
inline constexpr uint32_t PAUSE_BY_USER = 2;  // the user asked (key p)
extern std::atomic<uint32_t> g_pause;
// Workers that have not yet returned from their loop.
extern std::atomic<int32_t> g_workers_running;

extern std::atomic<uint64_t> g_total_attempts;

// Attempts counted by each worker (same flushes as g_total_attempts); workers
// beyond the table count only in the total.
inline constexpr size_t THREAD_STATS_SLOTS = 1024;
extern std::array<std::atomic<uint64_t>, THREAD_STATS_SLOTS> g_thread_attempts;

extern RomCache g_rom_cache;

// Sleeps the whole duration, sleeping again for the rest after an interruption.
void sleep_full(std::chrono::nanoseconds duration);
