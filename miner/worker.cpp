#include "miner/worker.h"

#include "hash/velquor.h"
#include "miner/rom_seed.h"
#include "miner/thread_manners.h"
#include "net/submit.h"
#include "wallet/address.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

bool openssl_random(unsigned char* bytes, int length) { return RAND_bytes(bytes, length) == 1; }

bool hash_below_target(const unsigned char* hash32, const std::array<uint64_t, 4>& target) {
  // Hash byte 0 is the most significant; target limb 3 is the most significant.
  for (int limb = 3; limb >= 0; --limb) {
    const unsigned char* bytes = hash32 + (3 - limb) * 8;
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | bytes[i];
    if (h != target[limb]) return h < target[limb];
  }
  return false;  // equal is no hit
}

uint64_t start_nonce(const std::array<unsigned char, 8>& random_bytes, int32_t thread_index) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | random_bytes[i];
  return (r >> 1) + static_cast<uint64_t>(static_cast<int64_t>(thread_index));
}

RomKey rom_key_for(const Work& work) {
  RomKey key;
  key.digest = rom_seed_digest(rom_seed_text(work.index, work.dataset_cycle));
  key.hex = to_hex(key.digest.data(), key.digest.size());
  return key;
}

namespace {

uint32_t lanes_in_range(uint32_t lanes) {
  if (lanes < 1) return 1;
  if (lanes > VELQUOR_MAX_LANES) return VELQUOR_MAX_LANES;
  return lanes;
}

}  // namespace

Worker::Worker(int32_t thread_index, int32_t thread_count, RandomSource random, WorkerHooks hooks)
    : thread_index_(thread_index),
      thread_count_(thread_count),
      random_(std::move(random)),
      lanes_(lanes_in_range(hooks.lanes)),
      hooks_(hooks),
      batch_(Work{}, lanes_) {}

void Worker::set_up(const Work& work) {
  std::array<unsigned char, 8> r{};
  if (!random_(r.data(), static_cast<int>(r.size()))) throw std::runtime_error("RAND_bytes failed");
  work_ = work;
  nonce_ = start_nonce(r, thread_index_);
  const RomKey key = rom_key_for(work_);
  rom_ = g_rom_cache.lookup(key.digest, key.hex);
  // The flush clock counts hashing time: a ROM build is not part of it.
  last_flush_ = std::chrono::steady_clock::now();
  // Every attempt on this work hashes the same values except the nonce.
  batch_.reset(work_);
}

uint32_t Worker::hash_batch() {
  const uint64_t stride = static_cast<uint64_t>(static_cast<int64_t>(thread_count_));
  batch_.fill(nonce_, stride, lanes_);
  const uint8_t* const* payloads = batch_.texts();
  const uint32_t* lens = batch_.lengths();
  const uint32_t rom_len = static_cast<uint32_t>(rom_->size());
  if (hooks_.hash_batch != nullptr) {
    hooks_.hash_batch(payloads, lens, lanes_, rom_->data(), rom_len, out_);
  } else {
    velquor_hash_payload_batch_compiled(payloads, lens, lanes_, rom_->data(), rom_len, out_, code_.code());
  }
  // Only the first 32 bytes of each output are the attempt's hash.
  uint32_t hits = 0;
  for (uint32_t k = 0; k < lanes_; ++k) {
    if (hash_below_target(lane_hash(k), work_.target)) hits |= 1u << k;
  }
  return hits;
}

void Worker::count_batch() {
  const uint64_t stride = static_cast<uint64_t>(static_cast<int64_t>(thread_count_));
  nonce_ += lanes_ * stride;  // modulo 2^64
  // A batch is far smaller than the threshold, so it crosses it at most once.
  // Flushing exactly the threshold and carrying the rest keeps every addition
  // to g_total_attempts at 20,000 even when the lane count does not divide it.
  static_assert(VELQUOR_MAX_LANES < static_cast<uint32_t>(ATTEMPT_FLUSH_THRESHOLD),
                "one batch must not cross the flush threshold twice");
  attempts_ += static_cast<int32_t>(lanes_);
  if (attempts_ >= ATTEMPT_FLUSH_THRESHOLD) {
    g_total_attempts.fetch_add(static_cast<uint64_t>(ATTEMPT_FLUSH_THRESHOLD));
    if (static_cast<size_t>(thread_index_) < THREAD_STATS_SLOTS) {
      g_thread_attempts[static_cast<size_t>(thread_index_)].fetch_add(static_cast<uint64_t>(ATTEMPT_FLUSH_THRESHOLD));
    }
    attempts_ -= ATTEMPT_FLUSH_THRESHOLD;
  }
}

void Worker::flush_attempts() {
  last_flush_ = std::chrono::steady_clock::now();
  if (attempts_ <= 0) return;
  // One atomic add per flush, about once a second: the hot path stays free
  // of shared writes.
  g_total_attempts.fetch_add(static_cast<uint64_t>(attempts_));
  if (thread_index_ >= 0 && static_cast<size_t>(thread_index_) < THREAD_STATS_SLOTS) {
    g_thread_attempts[static_cast<size_t>(thread_index_)].fetch_add(static_cast<uint64_t>(attempts_));
  }
  attempts_ = 0;
}

Worker::Pass Worker::pass() {
  // The stop flag and the generation are read once a batch, not once an
  // attempt: new work is picked up after at most lanes() - 1 more attempts on
  // the old work, the price of hashing the lanes side by side.
  if (!g_running.load()) {
    flush_attempts();
    return Pass::Stopped;
  }
  if (g_pause.load(std::memory_order_relaxed) != 0) {
    // Nothing worth hashing (or the user said so): idle, and let the rate
    // show it at once.
    flush_attempts();
    sleep_full(NO_WORK_SLEEP);
    return Pass::Paused;
  }
  const uint64_t generation = g_work_generation.load();
  if (generation != last_generation_) {
    Work copy;
    {
      std::lock_guard<std::mutex> lock(g_work_mu);
      copy = g_work;
    }
    if (copy.index == 0 && copy.previous_hash.empty()) {
      // Nothing published yet; the generation is not recorded, so the next
      // pass looks again.
      sleep_full(NO_WORK_SLEEP);
      return Pass::NoWork;
    }
    set_up(copy);
  }

  const uint32_t hits = hash_batch();
  // Every hit of the batch is submitted, also when new work is published while
  // an earlier one is on its way: each was found on the work this worker
  // holds, and is sent with that work like any hit. A node that has moved on
  // refuses it as stale; one that has not counts it, so no found share is
  // thrown away. The new work is picked up at the next pass.
  for (uint32_t k = 0; k < lanes_; ++k) {
    if (hits & (1u << k)) hooks_.submit(batch_.nonce(k), lane_hash(k), work_);
  }
  count_batch();
  if (std::chrono::steady_clock::now() - last_flush_ >= ATTEMPT_FLUSH_INTERVAL) flush_attempts();
  last_generation_ = generation;
  return Pass::Mined;
}

void Worker::run() {
  while (pass() != Pass::Stopped) {
  }
}

void worker_thread(int32_t thread_index, int32_t thread_count) {
  apply_worker_manners(thread_index);
  Worker(thread_index, thread_count).run();
  g_workers_running.fetch_sub(1);
}
