// The lane kernels on the hot path of the hash: expand of a 6,144-byte
// program from a 64-byte seed, per kernel, beside the portable expand on one
// stream. s_per_link_lane is the time of one BLAKE2b-512 link of one lane's
// chain (192 links make a program), the figure to compare across kernels.
// Also the digest of the machine's final block in every lane.
// Also the one-time admission check the dispatcher runs before a kernel's
// first use. Run from a release build:
//   velquor_lanes_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hash/config.h"
#include "hash/expand.h"
#include "hash/lanes.h"
#include "hash/lanes_simd.h"

namespace {

using velquor::LaneKernel;
using velquor::SimdPath;

constexpr uint32_t SEED = velquor::config::PROGRAM_SEED;
constexpr uint32_t PROGRAM = velquor::config::PROGRAM_SIZE;
constexpr uint32_t LINKS = PROGRAM / velquor::config::LINK_OUTPUT;

void report(benchmark::State& state, uint32_t lanes) {
  state.SetItemsProcessed(int64_t(state.iterations()) * lanes);  // chains
  state.SetBytesProcessed(int64_t(state.iterations()) * lanes * PROGRAM);
  // Seconds a link a lane, printed with its prefix (e.g. "58.1n" for 58.1 ns).
  state.counters["s_per_link_lane"] = benchmark::Counter(
      double(lanes) * LINKS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["lanes"] = lanes;
}

void BM_Expand6144_Portable(benchmark::State& state) {
  std::vector<uint8_t> seed(SEED, 7), out(PROGRAM);
  for (auto _ : state) {
    velquor::expand(seed.data(), SEED, out.data(), PROGRAM);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, 1);
}
BENCHMARK(BM_Expand6144_Portable);

// The kernel for a path if this machine runs it, else null.
const LaneKernel* runnable(SimdPath needs, const LaneKernel* k) {
  return velquor::machine_runs(needs) ? k : nullptr;
}

void run_kernel(benchmark::State& state, const LaneKernel* k) {
  if (!k) {
    state.SkipWithError("this machine or build cannot run this kernel");
    return;
  }
  std::vector<std::vector<uint8_t>> seeds, outs;
  const uint8_t* in[velquor::config::MAX_LANES];
  uint8_t* out[velquor::config::MAX_LANES];
  for (uint32_t lane = 0; lane < k->lanes; ++lane) {
    seeds.emplace_back(SEED, uint8_t(lane + 1));
    outs.emplace_back(PROGRAM);
    in[lane] = seeds.back().data();
    out[lane] = outs.back().data();
  }
  for (auto _ : state) {
    k->expand_short(in, SEED, out, PROGRAM);
    benchmark::DoNotOptimize(out[0]);
    benchmark::ClobberMemory();
  }
  report(state, k->lanes);
}

void BM_ExpandShort6144(benchmark::State& state, SimdPath needs, const LaneKernel* (*kernel)()) {
  run_kernel(state, runnable(needs, kernel()));
}

const LaneKernel* scalar() { return velquor::compiled_kernel(SimdPath::scalar); }
const LaneKernel* avx2() { return velquor::compiled_kernel(SimdPath::avx2); }
const LaneKernel* avx512() { return velquor::compiled_kernel(SimdPath::avx512); }
#if defined(VELQUOR_BENCH_LANE_HALVES)
const LaneKernel* halves() { return &velquor::AVX2_HALVES_KERNEL; }
#endif

BENCHMARK_CAPTURE(BM_ExpandShort6144, scalar, SimdPath::scalar, scalar);
BENCHMARK_CAPTURE(BM_ExpandShort6144, avx2, SimdPath::avx2, avx2);
BENCHMARK_CAPTURE(BM_ExpandShort6144, avx512, SimdPath::avx512, avx512);
#if defined(VELQUOR_BENCH_LANE_HALVES)
BENCHMARK_CAPTURE(BM_ExpandShort6144, avx512_on_avx2_halves, SimdPath::avx2, halves);
#endif

// The digest of the machine's 388-byte final block (four compressions) in
// every lane; s_per_digest_lane is the time of one lane's digest.
void BM_Digest388(benchmark::State& state, SimdPath needs, const LaneKernel* (*kernel)()) {
  const LaneKernel* k = runnable(needs, kernel());
  if (!k) {
    state.SkipWithError("this machine or build cannot run this kernel");
    return;
  }
  constexpr uint32_t LEN = velquor::config::FINAL_BLOCK;
  std::vector<std::vector<uint8_t>> blocks, digests;
  const uint8_t* in[velquor::config::MAX_LANES];
  uint8_t* out[velquor::config::MAX_LANES];
  for (uint32_t lane = 0; lane < k->lanes; ++lane) {
    blocks.emplace_back(LEN, uint8_t(lane + 1));
    digests.emplace_back(64);
    in[lane] = blocks.back().data();
    out[lane] = digests.back().data();
  }
  for (auto _ : state) {
    k->digest(in, LEN, out, 64);
    benchmark::DoNotOptimize(out[0]);
    benchmark::ClobberMemory();
  }
  state.counters["s_per_digest_lane"] = benchmark::Counter(
      double(k->lanes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_Digest388, scalar, SimdPath::scalar, scalar);
BENCHMARK_CAPTURE(BM_Digest388, avx2, SimdPath::avx2, avx2);
BENCHMARK_CAPTURE(BM_Digest388, avx512, SimdPath::avx512, avx512);

// What the dispatcher pays once per kernel before first use.
void BM_AdmissionCheck(benchmark::State& state, SimdPath needs, const LaneKernel* (*kernel)()) {
  const LaneKernel* k = runnable(needs, kernel());
  if (!k) {
    state.SkipWithError("this machine or build cannot run this kernel");
    return;
  }
  for (auto _ : state) {
    bool ok = velquor::lane_kernel_agrees(*k);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK_CAPTURE(BM_AdmissionCheck, avx2, SimdPath::avx2, avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdmissionCheck, avx512, SimdPath::avx512, avx512)->Unit(benchmark::kMicrosecond);
#if defined(VELQUOR_BENCH_LANE_HALVES)
BENCHMARK_CAPTURE(BM_AdmissionCheck, avx512_on_avx2_halves, SimdPath::avx2, halves)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
