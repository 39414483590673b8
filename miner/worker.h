// The worker threads: pick up the published work, take its ROM from the cache,
// hash nonce after nonce and submit every hit.
#pragma once

#include "miner/canonical_json.h"
#include "miner/shared_state.h"
#include "miner/work_payload.h"
#include "net/work.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Fills `length` bytes with random data; false when the source fails.
using RandomSource = std::function<bool(unsigned char* bytes, int length)>;

// OpenSSL's RAND_bytes.
bool openssl_random(unsigned char* bytes, int length);

// The thread body: mines until g_running is false (which nothing clears).
void worker_thread(int32_t thread_index, int32_t thread_count);

// True exactly when the 32 hash bytes, read as a big-endian 256-bit number,
// are strictly less than the target (least significant limb first).
bool hash_below_target(const unsigned char* hash32, const std::array<uint64_t, 4>& target);

// First nonce of a worker for new work: (r >> 1) + thread_index, with r the
// 8 random bytes read little-endian.
uint64_t start_nonce(const std::array<unsigned char, 8>& random_bytes, int32_t thread_index);

// The ROM seed digest and its 64-character hex cache key for a work unit.
struct RomKey {
  std::array<unsigned char, 32> digest;
  std::string hex;
};
RomKey rom_key_for(const Work& work);

// One worker's loop, split into its steps so that each can be driven alone.
class Worker {
 public:
  Worker(int32_t thread_index, int32_t thread_count, RandomSource random = openssl_random);

  // Runs passes until g_running is false.
  void run();

  enum class Pass { Stopped, NoWork, Mined };
  // One pass: the work pick-up and, when there is work, one attempt.
  Pass pass();

  // Steps of an attempt, public for tests and benchmarks.
  // Hashes the current nonce; fills hash32 and returns whether it is a hit.
  bool hash_attempt(unsigned char hash32[32]);
  // Counts the attempt: advances the nonce by thread_count and flushes the
  // local count into g_total_attempts once it reaches the threshold.
  void count_attempt();

  uint64_t nonce() const { return nonce_; }
  int32_t pending_attempts() const { return attempts_; }
  const Work& work() const { return work_; }
  const std::shared_ptr<const Rom>& rom() const { return rom_; }

  // Sets the worker up for new work: a fresh start nonce, the ROM and the
  // payload values. Throws "RAND_bytes failed" when the random source fails.
  void set_up(const Work& work);

 private:
  const int32_t thread_index_;
  const int32_t thread_count_;
  RandomSource random_;

  Work work_;
  uint64_t last_generation_ = UINT64_MAX;
  uint64_t nonce_ = 0;
  int32_t attempts_ = 0;
  std::shared_ptr<const Rom> rom_;

  // Filled once per work; only its nonce changes from attempt to attempt.
  canonical_json::HashPayload payload_;
  std::string text_;
};
