// The worker threads: pick up the published work, take its ROM from the cache,
// hash the nonces of their stride in batches and hand every hit to the
// submitter, which sends it while the worker hashes on.
#pragma once

#include "hash/velquor.h"
#include "miner/mining_state.h"
#include "miner/share.h"
#include "platform/code_memory.h"
#include "protocol/payload_batch.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

// Fills `length` bytes with random data; false when the source fails.
using RandomSource = std::function<bool(unsigned char* bytes, int length)>;

// OpenSSL's RAND_bytes.
bool openssl_random(unsigned char* bytes, int length);

// First nonce of a worker for new work: (r >> 1) + thread_index, with r the
// 8 random bytes read little-endian.
uint64_t start_nonce(const std::array<unsigned char, 8>& random_bytes, int32_t thread_index);

// What a worker hashes with. The miner runs with the defaults; tests put in a
// lane count or a hash of their own.
struct WorkerHooks {
  // Payloads hashed side by side in one batch, read once per worker. Values
  // outside 1..VELQUOR_MAX_LANES are brought into that range.
  uint32_t lanes = velquor_batch_lanes();
  // Must give every payload what velquor_hash_payload gives it. Null: the
  // module's batch, with the programs compiled in the worker's own code
  // memory where the platform allows (velquor_hash_payload_batch_compiled).
  decltype(&velquor_hash_payload_batch) hash_batch = nullptr;
};

// One worker's loop, split into its steps so that each can be driven alone.
//
// A batch is the next lanes() nonces of the worker's stride: lane k hashes
// nonce() + k * thread_count (modulo 2^64). The worker therefore tries exactly
// the nonces, in exactly the order, that hashing one nonce at a time would.
class Worker {
 public:
  Worker(MiningState& state, int32_t thread_index, int32_t thread_count, ShareSink submit,
         RandomSource random = openssl_random, WorkerHooks hooks = {});

  // Runs passes until the run ends or a stop is requested.
  void run(std::stop_token stop = {});

  enum class Pass { Stopped, NoWork, Paused, Mined };
  // One pass: the work pick-up and, when there is work, one batch, whose
  // hits go to the submitter in lane order (the order of their nonces).
  // While the pause is set the pass only sleeps (NO_WORK_SLEEP). Attempts not
  // yet added reach the counters once ATTEMPT_FLUSH_INTERVAL has passed since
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
  // the total and the rest stays counted here, whatever the lane count.
  void count_batch();
  // Adds every attempt not yet added to the counters.
  void flush_attempts();

  // Lanes of the batches for the current work: lanes() as a rule, 1 for a
  // payload over LARGE_PAYLOAD_BYTES.
  uint32_t batch_lanes() const { return batch_lanes_; }
  uint32_t lanes() const { return lanes_; }
  // The first nonce of the next batch; set_nonce moves it (tests use it to
  // reach the end of the nonce range).
  uint64_t nonce() const { return nonce_; }
  void set_nonce(uint64_t nonce) { nonce_ = nonce; }
  int32_t pending_attempts() const { return attempts_; }
  // The work being mined; null before the first pick-up.
  const std::shared_ptr<const PublishedWork>& published() const { return published_; }
  const std::shared_ptr<const Rom>& rom() const { return rom_; }
  // True when this worker's batches run the compiled machine (given a ROM it
  // can compile for: the miner's always are).
  bool compiled() const { return hooks_.hash_batch == nullptr && velquor_compiled_in_use(code_.code()) == 1; }

  // Sets the worker up for new work: a fresh start nonce, the ROM and the
  // payload texts. Throws "RAND_bytes failed" when the random source fails,
  // std::bad_alloc when the ROM cannot be had.
  void set_up(std::shared_ptr<const PublishedWork> work);

 private:
  bool stopping() const { return !state_.running.load() || stop_.stop_requested(); }

  MiningState& state_;
  const int32_t thread_index_;
  const int32_t thread_count_;
  ShareSink submit_;
  RandomSource random_;
  const uint32_t lanes_;
  const WorkerHooks hooks_;
  std::stop_token stop_;

  std::shared_ptr<const PublishedWork> published_;
  uint64_t last_generation_ = UINT64_MAX;
  uint32_t batch_lanes_;
  uint64_t nonce_ = 0;
  int32_t attempts_ = 0;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  std::shared_ptr<const Rom> rom_;
  CodeMemory code_;  // this thread's compiled programs

  // The batch's texts: the work's payload, only the nonce varying.
  PayloadBatch batch_;
  alignas(64) unsigned char out_[VELQUOR_MAX_LANES * VELQUOR_OUT_SIZE] = {};
};

// The thread body: applies the thread's name, priority and processor, then
// mines until the run ends or the stop is requested. Anything that goes wrong
// (no memory for the ROM, no random bytes, ...) ends the run through
// state.fail() with a message that names the thread and the cause, instead
// of ending the process.
void worker_thread(std::stop_token stop, MiningState& state, ShareSink submit, int32_t thread_index,
                   int32_t thread_count);
