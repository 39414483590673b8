// The batch machine by itself, compiled, one thread: time a hash (s_per_hash) for
// a ROM that fits the caches (no read waits: what is left is compute) and the
// miner's 32 MiB ROM, and for compiled groups of up to four machines (two
// groups for an 8-lane batch) against the widest group this CPU runs. The
// difference between the two ROM sizes is the time the reads still wait; and
// a streamed group against the same machines in groups of eight.
//   velquor_batch_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/hash/bench_rom.h"
#include "hash/lanes.h"
#include "hash/velquor.h"
#include "hash/vm_batch.h"
#include "hash/vm_jit.h"
#include "platform/code_memory.h"

namespace {

// A built ROM of rom_len bytes, held as the miner holds one.
bench::HugeRom built_rom(uint32_t rom_len) {
  bench::HugeRom rom = bench::allocate_huge_rom(rom_len);
  static const uint8_t seed[] = {'b', 'a', 't', 'c', 'h'};
  velquor_build_rom(seed, sizeof seed, rom.get(), rom_len);
  return rom;
}

// N 32-byte salts whose first 8 bytes count on, one nonce a salt a batch.
template <uint32_t N>
struct Salts {
  uint8_t bytes[N][32] = {};
  const uint8_t* ptrs[N];
  uint32_t lens[N];
  uint64_t nonce = 0;
  Salts() {
    for (uint32_t k = 0; k < N; ++k) {
      ptrs[k] = bytes[k];
      lens[k] = 32;
    }
  }
  void next(uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
      ++nonce;
      for (int b = 0; b < 8; ++b) bytes[k][b] = uint8_t(nonce >> (8 * b));
    }
  }
};

void report_hashes(benchmark::State& state, uint32_t per_iteration, const std::string& label) {
  state.counters["s_per_hash"] = benchmark::Counter(double(state.iterations()) * per_iteration,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(label);
}

void BM_CompiledBatch(benchmark::State& state) {
  const uint32_t rom_len = uint32_t(1) << state.range(0);
  const uint32_t group = uint32_t(state.range(1));
  const CodeMemory memory;
  const velquor_code* code = memory.code();
  if (code == nullptr || velquor::jit::max_group() == 0) {
    state.SkipWithError("this machine or build cannot run compiled programs");
    return;
  }
  const velquor::CodeBuffer buffer{code->write, code->run, code->size};
  const bench::HugeRom rom = built_rom(rom_len);
  const velquor::LaneKernel& kernel = velquor::lane_kernel();
  Salts<velquor::config::MAX_LANES> salts;
  uint8_t out[velquor::config::MAX_LANES * 64];
  for (auto _ : state) {
    salts.next(kernel.lanes);
    velquor::run_vm_batch(kernel, rom.get(), rom_len, salts.ptrs, salts.lens, kernel.lanes, out, 1, &buffer, group);
    benchmark::DoNotOptimize(out);
  }
  const uint32_t most = group == 0 || group > velquor::jit::max_group() ? velquor::jit::max_group() : group;
  report_hashes(state, kernel.lanes,
                std::string(kernel.name) + ", " + std::to_string(kernel.lanes) + " machines, groups of " +
                    std::to_string(most < kernel.lanes ? most : kernel.lanes));
}
// ROM 2^16 (cache) and 2^25 (the miner's); group cap 4 and 0 (the widest).
BENCHMARK(BM_CompiledBatch)->ArgsProduct({{16, 25}, {4, 0}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// A streamed group's machines (four kernel batches) as one group where the
// CPU runs AVX-512, against the same machines batch by batch in groups of 8.
void BM_StreamedBatch(benchmark::State& state) {
  const uint32_t rom_len = uint32_t(1) << state.range(0);
  const bool streamed = state.range(1) != 0;
  const CodeMemory memory;
  const velquor_code* code = memory.code();
  const velquor::LaneKernel& kernel = velquor::lane_kernel();
  if (code == nullptr || !velquor::streams_possible(kernel)) {
    state.SkipWithError("this machine or build cannot run streamed groups");
    return;
  }
  const velquor::CodeBuffer buffer{code->write, code->run, code->size};
  const bench::HugeRom rom = built_rom(rom_len);
  constexpr uint32_t N = velquor::jit::STREAMED_GROUP;
  Salts<N> salts;
  uint8_t out[N * 64];
  for (auto _ : state) {
    salts.next(N);
    if (streamed) {
      velquor::run_vm_streamed_batch(kernel, rom.get(), rom_len, salts.ptrs, salts.lens, out, &buffer);
    } else {
      for (uint32_t first = 0; first < N; first += kernel.lanes) {
        velquor::run_vm_batch(kernel, rom.get(), rom_len, salts.ptrs + first, salts.lens + first, kernel.lanes,
                              out + 64 * first, 1, &buffer);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  report_hashes(state, N, std::to_string(N) + (streamed ? " machines, one streamed group" : " machines, groups of 8"));
}
BENCHMARK(BM_StreamedBatch)->ArgsProduct({{16, 25}, {1, 0}})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
