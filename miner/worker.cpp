#include "miner/worker.h"

#include "hash/velquor.h"
#include "miner/thread_manners.h"
#include "net/failure_reason.h"
#include "protocol/rom_seed.h"
#include "protocol/target.h"

#include <openssl/rand.h>

#include <algorithm>
#include <new>
#include <stdexcept>

bool openssl_random(unsigned char* bytes, int length) { return RAND_bytes(bytes, length) == 1; }

uint64_t start_nonce(const std::array<unsigned char, 8>& random_bytes, int32_t thread_index) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | random_bytes[static_cast<size_t>(i)];
  return (r >> 1) + static_cast<uint64_t>(static_cast<int64_t>(thread_index));
}

namespace {

uint32_t lanes_in_range(uint32_t lanes) { return std::clamp<uint32_t>(lanes, 1, VELQUOR_MAX_LANES); }

}  // namespace

Worker::Worker(MiningState& state, int32_t thread_index, int32_t thread_count, ShareSink submit, RandomSource random,
               WorkerHooks hooks)
    : state_(state),
      thread_index_(thread_index),
      thread_count_(thread_count),
      submit_(std::move(submit)),
      random_(std::move(random)),
      lanes_(lanes_in_range(hooks.lanes)),
      hooks_(hooks),
      batch_lanes_(lanes_),
      batch_(Work{}, lanes_) {}

void Worker::set_up(std::shared_ptr<const PublishedWork> work) {
  std::array<unsigned char, 8> r{};
  if (!random_(r.data(), static_cast<int>(r.size()))) throw std::runtime_error("RAND_bytes failed");
  const RomKey key = rom_key_for(work->work.index, work->work.dataset_cycle);
  // Let go of the old ROM first: a worker moving on frees its share of it.
  rom_.reset();
  rom_ = state_.rom_cache.lookup(key);
  published_ = std::move(work);
  nonce_ = start_nonce(r, thread_index_);
  // Every attempt on this work hashes the same text except the nonce.
  batch_.reset(published_->work);
  batch_lanes_ = batch_.fixed_bytes() > LARGE_PAYLOAD_BYTES ? 1 : lanes_;
  // The flush clock counts hashing time: a ROM build is not part of it.
  last_flush_ = std::chrono::steady_clock::now();
}

uint32_t Worker::hash_batch() {
  const uint64_t stride = static_cast<uint64_t>(static_cast<int64_t>(thread_count_));
  batch_.fill(nonce_, stride, batch_lanes_);
  const uint8_t* const* payloads = batch_.texts();
  const uint32_t* lens = batch_.lengths();
  const uint32_t rom_len = static_cast<uint32_t>(rom_->size());
  if (hooks_.hash_batch != nullptr) {
    hooks_.hash_batch(payloads, lens, batch_lanes_, rom_->data(), rom_len, out_);
  } else {
    velquor_hash_payload_batch_compiled(payloads, lens, batch_lanes_, rom_->data(), rom_len, out_, code_.code());
  }
  // Only the first 32 bytes of each output are the attempt's hash.
  uint32_t hits = 0;
  for (uint32_t k = 0; k < batch_lanes_; ++k) {
    if (hash_below_target(lane_hash(k), published_->work.target)) hits |= 1u << k;
  }
  return hits;
}

void Worker::count_batch() {
  const uint64_t stride = static_cast<uint64_t>(static_cast<int64_t>(thread_count_));
  nonce_ += batch_lanes_ * stride;  // modulo 2^64
  // A batch is far smaller than the threshold, so it crosses it at most once.
  // Flushing exactly the threshold and carrying the rest keeps every addition
  // to the total at 20,000 even when the lane count does not divide it.
  attempts_ += static_cast<int32_t>(batch_lanes_);
  if (attempts_ >= ATTEMPT_FLUSH_THRESHOLD) {
    state_.total_attempts.fetch_add(static_cast<uint64_t>(ATTEMPT_FLUSH_THRESHOLD));
    if (thread_index_ >= 0 && static_cast<size_t>(thread_index_) < THREAD_STATS_SLOTS) {
      state_.thread_attempts[static_cast<size_t>(thread_index_)].fetch_add(
          static_cast<uint64_t>(ATTEMPT_FLUSH_THRESHOLD));
    }
    attempts_ -= ATTEMPT_FLUSH_THRESHOLD;
  }
}

void Worker::flush_attempts() {
  last_flush_ = std::chrono::steady_clock::now();
  if (attempts_ <= 0) return;
  // One atomic add per flush, about once a second: the hot path stays free
  // of shared writes.
  state_.total_attempts.fetch_add(static_cast<uint64_t>(attempts_));
  if (thread_index_ >= 0 && static_cast<size_t>(thread_index_) < THREAD_STATS_SLOTS) {
    state_.thread_attempts[static_cast<size_t>(thread_index_)].fetch_add(static_cast<uint64_t>(attempts_));
  }
  attempts_ = 0;
}

Worker::Pass Worker::pass() {
  // The stop and the generation are read once a batch, not once an attempt:
  // new work is picked up after at most lanes() - 1 more attempts on the old
  // work, the price of hashing the lanes side by side.
  if (stopping()) {
    flush_attempts();
    return Pass::Stopped;
  }
  if (state_.pause.load(std::memory_order_relaxed) != 0) {
    // Nothing worth hashing (or the user said so): idle, and let the rate
    // show it at once.
    flush_attempts();
    sleep_full(NO_WORK_SLEEP);
    return Pass::Paused;
  }
  const uint64_t generation = state_.work.work_generation();
  if (generation != last_generation_) {
    std::shared_ptr<const PublishedWork> current = state_.work.current();
    if (!current || (current->work.index == 0 && current->work.previous_hash.empty())) {
      // Nothing published yet; the generation is not recorded, so the next
      // pass looks again.
      sleep_full(NO_WORK_SLEEP);
      return Pass::NoWork;
    }
    set_up(std::move(current));
  }

  const uint32_t hits = hash_batch();
  // Every hit of the batch goes to the submitter with the work it was found
  // on, also when newer work has been published meanwhile: it is sent to that
  // work's node, which counts it or refuses it as stale. The new work is
  // picked up at the next pass.
  for (uint32_t k = 0; k < batch_lanes_; ++k) {
    if (hits & (1u << k)) {
      Share share;
      share.work = published_;
      share.nonce = batch_.nonce(k);
      std::copy(lane_hash(k), lane_hash(k) + share.hash.size(), share.hash.begin());
      submit_(std::move(share));
    }
  }
  count_batch();
  if (std::chrono::steady_clock::now() - last_flush_ >= ATTEMPT_FLUSH_INTERVAL) flush_attempts();
  last_generation_ = generation;
  return Pass::Mined;
}

void Worker::run(std::stop_token stop) {
  stop_ = std::move(stop);
  while (pass() != Pass::Stopped) {
  }
}

void worker_thread(std::stop_token stop, MiningState& state, ShareSink submit, int32_t thread_index,
                   int32_t thread_count) {
  const std::string name = "worker thread " + std::to_string(thread_index);
  try {
    apply_worker_manners(thread_index);
    Worker(state, thread_index, thread_count, std::move(submit)).run(std::move(stop));
  } catch (const std::bad_alloc&) {
    state.fail(name + " ran out of memory (a ROM needs 32 MiB, and each thread its own buffers)");
  } catch (const std::exception& e) {
    state.fail(name + " failed: " + e.what());
  } catch (...) {
    state.fail(name + " failed");
  }
}
