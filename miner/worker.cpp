#include "miner/worker.h"

#include "hash/velquor.h"
#include "miner/rom_seed.h"
#include "net/submit.h"
#include "wallet/address.h"

#include <openssl/rand.h>

#include <cstring>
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

Worker::Worker(int32_t thread_index, int32_t thread_count, RandomSource random)
    : thread_index_(thread_index), thread_count_(thread_count), random_(std::move(random)) {}

void Worker::set_up(const Work& work) {
  std::array<unsigned char, 8> r{};
  if (!random_(r.data(), static_cast<int>(r.size()))) throw std::runtime_error("RAND_bytes failed");
  work_ = work;
  nonce_ = start_nonce(r, thread_index_);
  const RomKey key = rom_key_for(work_);
  rom_ = g_rom_cache.lookup(key.digest, key.hex);
  // Every attempt on this work hashes the same values except the nonce.
  payload_ = payload_for(work_, nonce_);
}

bool Worker::hash_attempt(unsigned char hash32[32]) {
  payload_.nonce = nonce_;
  canonical_json::serialize_into(text_, payload_);  // reuses the buffer's capacity
  uint8_t out[VELQUOR_OUT_SIZE];
  velquor_hash_payload(reinterpret_cast<const uint8_t*>(text_.data()), static_cast<uint32_t>(text_.size()),
                       rom_->data(), static_cast<uint32_t>(rom_->size()), out);
  std::memcpy(hash32, out, 32);  // the second half of the output is not used
  return hash_below_target(hash32, work_.target);
}

void Worker::count_attempt() {
  ++attempts_;
  nonce_ += static_cast<uint64_t>(static_cast<int64_t>(thread_count_));  // modulo 2^64
  if (attempts_ >= ATTEMPT_FLUSH_THRESHOLD) {
    g_total_attempts.fetch_add(static_cast<uint64_t>(attempts_));
    attempts_ = 0;
  }
}

Worker::Pass Worker::pass() {
  if (!g_running.load()) return Pass::Stopped;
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

  unsigned char hash[32];
  if (hash_attempt(hash)) submit_share(nonce_, hash, work_);
  count_attempt();
  last_generation_ = generation;
  return Pass::Mined;
}

void Worker::run() {
  while (pass() != Pass::Stopped) {
  }
}

void worker_thread(int32_t thread_index, int32_t thread_count) {
  Worker(thread_index, thread_count).run();
}
