// What a worker spends per attempt besides the hash (the payload text and the
// target test) next to one whole batch of attempts, and the hash rate of 1, 2,
// 4, 8 and all hardware threads hashing against one shared ROM.
//
//   miner_core_bench --benchmark_filter=Attempt    the per-attempt overhead
//   miner_core_bench --benchmark_filter=HashRate   the scaling with threads
#include "protocol/canonical_json.h"
#include "miner/mining_state.h"
#include "protocol/target.h"
#include "protocol/work_payload.h"
#include "miner/worker.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

Work bench_work() {
  Work w;
  w.index = 123456;
  w.timestamp = 1718000000.123456;
  w.hit_hash = "9f2c4e1a7b3d5f60817263544536271809fa8b7c6d5e4f30211203f4e5d6c7b8";
  w.previous_hash = "00000000ab54cd9832fe017a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c";
  w.verification_score = 0.8734512;
  w.transfer_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  w.difficulty = 18;
  w.dataset_cycle = 2;
  w.classifier_version = "cls-7";
  w.target = {0, 0, 0, 0};  // no hits: nothing is submitted
  w.pool_miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  return w;
}

// One state for every benchmark: the ROM is built once.
MiningState& bench_state() {
  static MiningState state;
  return state;
}

std::shared_ptr<const PublishedWork> bench_published() {
  static const std::shared_ptr<const PublishedWork> published =
      std::make_shared<const PublishedWork>(PublishedWork{bench_work(), "https://node.example", 1});
  return published;
}

void no_submission(Share) {}

bool counter_random(unsigned char* bytes, int length) {
  static std::atomic<uint64_t> next{0x9e3779b97f4a7c15ull};
  uint64_t v = next.fetch_add(0x9e3779b97f4a7c15ull);
  for (int i = 0; i < length; ++i, v >>= 8) bytes[i] = static_cast<unsigned char>(v);
  return true;
}

// The worker's own per-attempt work outside the hash: the nonce written into
// the payload, the text rebuilt, the 256-bit target test and the count.
void BM_AttemptOverheadOutsideHash(benchmark::State& state) {
  const Work work = bench_work();
  canonical_json::HashPayload payload = payload_for(work, 0x5a5a5a5a12345678ull);
  std::string text;
  unsigned char hash[32] = {0x00, 0x00, 0x00, 0x01};
  uint64_t nonce = payload.nonce;
  for (auto _ : state) {
    payload.nonce = nonce;
    canonical_json::serialize_into(text, payload);
    benchmark::DoNotOptimize(text.data());
    hash[31] = static_cast<unsigned char>(nonce);
    benchmark::DoNotOptimize(hash_below_target(hash, work.target));
    nonce += 4;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttemptOverheadOutsideHash);

// One whole batch as the worker runs it: texts, hashes, target tests, count.
// items_per_second is attempts (lanes x batches) per second.
void BM_AttemptWhole(benchmark::State& state) {
  Worker worker(bench_state(), 0, 1, no_submission, counter_random);
  worker.set_up(bench_published());
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.hash_batch());
    worker.count_batch();
  }
  state.SetItemsProcessed(state.iterations() * worker.lanes());
  state.SetLabel(std::to_string(worker.lanes()) + " lanes");
}
BENCHMARK(BM_AttemptWhole)->Unit(benchmark::kMicrosecond);

// N workers, each with its own nonce and one shared work, all hashing against the
// one cached ROM a batch at a time, as worker_thread does. items_per_second is
// the hash rate of all threads together.
void BM_HashRate(benchmark::State& state) {
  Worker worker(bench_state(), state.thread_index(), state.threads(), no_submission, counter_random);
  worker.set_up(bench_published());  // the first thread builds the ROM, the others find it
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.hash_batch());
    worker.count_batch();
  }
  state.SetItemsProcessed(state.iterations() * worker.lanes());
}

void hash_rate_threads(benchmark::internal::Benchmark* b) {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int n : {1, 2, 4, 8}) {
    if (n < all) b->Threads(n);
  }
  b->Threads(all);
}
BENCHMARK(BM_HashRate)->Apply(hash_rate_threads)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
