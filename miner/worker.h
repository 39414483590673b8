// The worker threads: pick up the published work, take its ROM from the cache,
// hash the nonces of their stride in batches and submit every hit.
#pragma once

#include "hash/velquor.h"
#include "miner/payload_batch.h"
#include "miner/shared_state.h"
#include "net/submit.h"
#include "net/work.h"
#include "platform/code_memory.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Fills `length` bytes with random data; false when the source fails.
using RandomSource = std::function<bool(unsigned char* bytes, int length)>;

// OpenSSL's RAND_bytes.
bool openssl_random(unsigned char* bytes, int length);

// The thread body: mines until g_running is false (cleared when the miner is
// stopped), with the thread's name, priority and processor applied first.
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

// What a worker hashes with and hands its hits to. The miner runs with the
// defaults; tests put in a lane count, a hash or a submission of their own.
struct WorkerHooks {
  // Payloads hashed side by side in one batch, read once per worker. Values
  // outside 1..VELQUOR_MAX_LANES are brought into that range.
  uint32_t lanes = velquor_batch_lanes();
  // Must give every payload what velquor_hash_payload gives it. Null: the
  // module's batch, with the programs compiled in the worker's own code
  // memory where the platform allows (velquor_hash_payload_batch_compiled).
  decltype(&velquor_hash_payload_batch) hash_batch = nullptr;
  decltype(&submit_share) submit = submit_share;
};

// One worker's loop, split into its steps so that each can be driven alone.
//
// A batch is the next lanes() nonces of the worker's stride: lane k hashes
// nonce() + k * thread_count (modulo 2^64). The worker therefore tries exactly
// the nonces, in exactly the order, that hashing one nonce at a time would.
class Worker {
 public:
  Worker(int32_t thread_index, int32_t thread_count, RandomSource random = openssl_random,
         WorkerHooks hooks = {});

  // Runs passes until g_running is false.
  void run();

  enum class Pass { Stopped, NoWork, Paused, Mined };
  // One pass: the work pick-up and, when there is work, one batch, whose
  // hits are submitted in lane order (the order of their nonces). While
  // g_pause is set the pass only sleeps (NO_WORK_SLEEP). Attempts not yet
  // added reach the counters once ATTEMPT_FLUSH_INTERVAL has passed since
  // the last addition, and when the worker pauses or stops.
  Pass pass();

  // Steps of a batch, public for tests and benchmarks.
  // Hashes the batch that starts at nonce(); returns the lanes that hit, bit
  // k for lane k. The lanes' nonces and hashes stay readable until the next
  // call.
  uint32_t hash_batch();
  uint64_t lane_nonce(uint32_t lane) const { return batch_.nonce(lane); }
  const unsigned char* lane_hash(uint32_t lane) const { return out_ + lane * VELQUOR_OUT_SIZE; }  // 32 bytes used
  // Counts the batch's attempts and moves nonce() past it. Whenever the local
  // count reaches ATTEMPT_FLUSH_THRESHOLD, exactly that many are added to
  // g_total_attempts and the rest stays counted here, whatever the lane count.
  void count_batch();
  // Adds every attempt not yet added to the counters.
  void flush_attempts();

  uint32_t lanes() const { return lanes_; }
  // The first nonce of the next batch; set_nonce moves it (tests use it to
  // reach the end of the nonce range).
  uint64_t nonce() const { return nonce_; }
  void set_nonce(uint64_t nonce) { nonce_ = nonce; }
  int32_t pending_attempts() const { return attempts_; }
  const Work& work() const { return work_; }
  const std::shared_ptr<const Rom>& rom() const { return rom_; }
  // True when this worker's batches run the compiled machine (given a ROM it
  // can compile for: the miner's always are).
  bool compiled() const { return hooks_.hash_batch == nullptr && velquor_compiled_in_use(code_.code()) == 1; }

  // Sets the worker up for new work: a fresh start nonce, the ROM and the
  // payload values. Throws "RAND_bytes failed" when the random source fails.
  void set_up(const Work& work);

 private:
  const int32_t thread_index_;
  const int32_t thread_count_;
  RandomSource random_;
  const uint32_t lanes_;
  const WorkerHooks hooks_;

  Work work_;
  uint64_t last_generation_ = UINT64_MAX;
  uint64_t nonce_ = 0;
  int32_t attempts_ = 0;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  std::shared_ptr<const Rom> rom_;
  CodeMemory code_;  // this thread's compiled programs

  // The batch's texts: the work's payload values, only the nonce varying.
  PayloadBatch batch_;
  alignas(64) unsigned char out_[VELQUOR_MAX_LANES * VELQUOR_OUT_SIZE] = {};
};
