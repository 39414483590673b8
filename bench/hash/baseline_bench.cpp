// Our hash beside a plain implementation of the same machine on libsodium's
// BLAKE2b, one thread, in one run: the payload hash (baseline, ours, our
// batch), the BLAKE2b work of a batch alone (the most any batch can reach),
// and the ROM build. Every row reports hashes/s (ROM builds: ROMs/s), and a
// closing table gives our speed as a multiple of the baseline's.
// Before anything is timed the baseline must reproduce the self-test's known
// answer and our outputs, so a wrong baseline never sets the yardstick.
//   velquor_baseline_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/hash/baseline_vm.h"
#include "bench/hash/bench_rom.h"
#include "hash/config.h"
#include "hash/lanes.h"
#include "hash/velquor.h"
#include "platform/code_memory.h"

namespace {

constexpr uint32_t ROM_BYTES = VELQUOR_ROM_SIZE;
const uint8_t ROM_SEED[32] = {0x5e, 0xed, 0x0b, 0xa5, 0xe1};

// The miner's canonical payload text for a realistic work unit; only the
// nonce changes from one attempt to the next.
struct Payload {
  char text[512];
  uint32_t len = 0;
  void set(uint64_t nonce) {
    len = uint32_t(std::snprintf(
        text, sizeof text,
        "{\"classifier_version\": \"cls-7\", \"difficulty\": 18, \"hit_hash\": "
        "\"5f0c1e9a7b3d2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6\", \"index\": 1234, "
        "\"miner_address\": \"VEL00112233445566778899aabbccddeeff00112233\", \"nonce\": %llu, "
        "\"previous_hash\": \"000000a3f1c2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d\", "
        "\"timestamp\": 1700000000.25, \"transfer_hash\": "
        "\"9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9\", \"verification_score\": 0.875}",
        static_cast<unsigned long long>(nonce)));
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text); }
};

// One ROM for every hash row, built (by our builder, checked against the
// baseline's) before the benchmarks run.
bench::HugeRom g_rom;

void hashes_per_second(benchmark::State& state, int64_t per_iteration) {
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["hashes/s"] =
      benchmark::Counter(double(state.iterations() * per_iteration), benchmark::Counter::kIsRate);
}

void BM_HashPayload_Baseline(benchmark::State& state) {
  Payload p;
  uint8_t out[64];
  uint64_t nonce = 0;
  for (auto _ : state) {
    p.set(nonce++);
    baseline::hash_payload(p.bytes(), p.len, g_rom.get(), ROM_BYTES, out);
    benchmark::DoNotOptimize(out);
  }
  hashes_per_second(state, 1);
}
BENCHMARK(BM_HashPayload_Baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HashPayload_Velquor(benchmark::State& state) {
  Payload p;
  uint8_t out[64];
  uint64_t nonce = 0;
  for (auto _ : state) {
    p.set(nonce++);
    velquor_hash_payload(p.bytes(), p.len, g_rom.get(), ROM_BYTES, out);
    benchmark::DoNotOptimize(out);
  }
  hashes_per_second(state, 1);
}
BENCHMARK(BM_HashPayload_Velquor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Time per iteration is a whole batch; items and hashes/s count its lanes.
// With code memory, the programs run compiled (as in the miner).
void hash_payload_batches(benchmark::State& state, const velquor_code* code) {
  const uint32_t lanes = velquor_batch_lanes();
  Payload p[VELQUOR_MAX_LANES];
  const uint8_t* texts[VELQUOR_MAX_LANES];
  uint32_t lens[VELQUOR_MAX_LANES];
  uint8_t out[VELQUOR_MAX_LANES * 64];
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < lanes; ++k) {
      p[k].set(nonce++);
      texts[k] = p[k].bytes();
      lens[k] = p[k].len;
    }
    velquor_hash_payload_batch_compiled(texts, lens, lanes, g_rom.get(), ROM_BYTES, out, code);
    benchmark::DoNotOptimize(out);
  }
  hashes_per_second(state, lanes);
  state.SetLabel(std::string(velquor_simd_path()) + ", " + std::to_string(lanes) + " lanes, " +
                 (velquor_compiled_in_use(code) ? "compiled" : "interpreted"));
}

void BM_HashPayloadBatch_Velquor(benchmark::State& state) { hash_payload_batches(state, nullptr); }
BENCHMARK(BM_HashPayloadBatch_Velquor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HashPayloadBatchCompiled_Velquor(benchmark::State& state) {
  const CodeMemory code;
  hash_payload_batches(state, code.code());
}
BENCHMARK(BM_HashPayloadBatchCompiled_Velquor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The BLAKE2b work of a payload batch and nothing else, in the same lane
// kernel: the payload digests, the salt expansions, both programs' chains, the
// pass summary and the final block. Every one of them needs the one before
// it, so no way of running the machine makes a hash cheaper than this: its
// rate is the ceiling of the rows above on this host, with these kernels.
void BM_HashPayloadBatchBlake2b_Velquor(benchmark::State& state) {
  using namespace velquor::config;
  const velquor::LaneKernel& kernel = velquor::lane_kernel();
  const uint32_t lanes = kernel.lanes < MAX_LANES ? kernel.lanes : MAX_LANES;
  Payload p;
  p.set(1234567);
  static uint8_t digests[MAX_LANES][32], expansions[MAX_LANES][SALT_EXPANSION], seeds[MAX_LANES][PROGRAM_SEED],
      programs[MAX_LANES][PROGRAM_SIZE], summaries[MAX_LANES][SUMMARY_SIZE], finals[MAX_LANES][FINAL_BLOCK],
      outs[MAX_LANES][64];
  const uint8_t *texts[MAX_LANES], *d_in[MAX_LANES], *seed_in[MAX_LANES], *summary_in[MAX_LANES], *final_in[MAX_LANES];
  uint8_t *d_out[MAX_LANES], *e_out[MAX_LANES], *program_out[MAX_LANES], *seed_out[MAX_LANES], *outs_out[MAX_LANES];
  for (uint32_t k = 0; k < lanes; ++k) {
    texts[k] = p.bytes();
    d_in[k] = d_out[k] = digests[k];
    e_out[k] = expansions[k];
    seed_in[k] = seed_out[k] = seeds[k];
    program_out[k] = programs[k];
    summary_in[k] = summaries[k];
    final_in[k] = finals[k];
    outs_out[k] = outs[k];
  }
  for (auto _ : state) {
    kernel.digest(texts, p.len, d_out, 32);
    kernel.expand_short(d_in, 32, e_out, SALT_EXPANSION);
    for (uint32_t pass = 0; pass < PASSES; ++pass) {
      kernel.expand_short(seed_in, PROGRAM_SEED, program_out, PROGRAM_SIZE);
      if (pass + 1 < PASSES) kernel.digest(summary_in, SUMMARY_SIZE, seed_out, 64);
    }
    kernel.digest(final_in, FINAL_BLOCK, outs_out, 64);
    benchmark::DoNotOptimize(outs);
  }
  hashes_per_second(state, lanes);
  state.SetLabel(std::string(kernel.name) + ", " + std::to_string(lanes) + " lanes, BLAKE2b only");
}
BENCHMARK(BM_HashPayloadBatchBlake2b_Velquor)->Unit(benchmark::kMicrosecond)->UseRealTime();

template <bool Baseline>
void BM_BuildRom(benchmark::State& state) {
  bench::HugeRom rom = bench::allocate_huge_rom(ROM_BYTES);
  for (auto _ : state) {
    if (Baseline) {
      baseline::build_rom(ROM_SEED, sizeof ROM_SEED, rom.get(), ROM_BYTES);
    } else {
      velquor_build_rom(ROM_SEED, sizeof ROM_SEED, rom.get(), ROM_BYTES);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{ROM_BYTES});
  state.counters["ROMs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildRom<true>)->Name("BM_BuildRom_Baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildRom<false>)->Name("BM_BuildRom_Velquor")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the baseline must be right before it measures anything -------------------

int from_hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool baseline_is_right() {
  // The self-test's ROM and salt with its known answer.
  const char* known =
      "173ce4472f1a2f53e8f15f607f1ae5fa55ebc5379c7a8fe8967d115a2460f6e2"
      "53df946721b4c9ee25afc80fe13a7461cf0cddc234cf164ecea9567a90cd919e";
  uint8_t expected[64];
  for (int i = 0; i < 64; ++i) expected[i] = uint8_t(from_hex(known[2 * i]) * 16 + from_hex(known[2 * i + 1]));
  const char seed_text[] = "orvane-tallis-epoch-seed-0001";
  bench::HugeRom rom = bench::allocate_huge_rom(ROM_BYTES);
  baseline::build_rom(reinterpret_cast<const uint8_t*>(seed_text), sizeof seed_text - 1, rom.get(), ROM_BYTES);
  uint8_t salt[16] = {'n', 'o', 'n', 'c', 'e', '-', '0'};
  uint8_t out[64];
  baseline::hash(rom.get(), ROM_BYTES, salt, sizeof salt, out);
  if (std::memcmp(out, expected, 64) != 0) {
    std::fprintf(stderr, "baseline: the self-test's known answer is not reproduced\n");
    return false;
  }

  // Our ROM and the baseline's for the benchmark seed, byte for byte.
  baseline::build_rom(ROM_SEED, sizeof ROM_SEED, rom.get(), ROM_BYTES);
  g_rom = bench::allocate_huge_rom(ROM_BYTES);
  velquor_build_rom(ROM_SEED, sizeof ROM_SEED, g_rom.get(), ROM_BYTES);
  if (std::memcmp(rom.get(), g_rom.get(), ROM_BYTES) != 0) {
    std::fprintf(stderr, "baseline: its ROM differs from velquor_build_rom's\n");
    return false;
  }

  // Payloads around BLAKE2b's 128-byte blocks, and miner-like texts.
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t n : {0, 1, 127, 128, 129, 256, 1000}) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 131 + n);
    payloads.push_back(bytes);
  }
  for (uint64_t nonce : {0ull, 9876543210ull, 18446744073709551615ull}) {
    Payload p;
    p.set(nonce);
    payloads.emplace_back(p.bytes(), p.bytes() + p.len);
  }
  for (const auto& payload : payloads) {
    uint8_t ours[64], theirs[64];
    velquor_hash_payload(payload.data(), uint32_t(payload.size()), g_rom.get(), ROM_BYTES, ours);
    baseline::hash_payload(payload.data(), payload.size(), g_rom.get(), ROM_BYTES, theirs);
    if (std::memcmp(ours, theirs, 64) != 0) {
      std::fprintf(stderr, "baseline: a %zu-byte payload hashes differently from velquor_hash_payload\n",
                   payload.size());
      return false;
    }
  }
  return true;
}

// ---- the closing table --------------------------------------------------------

// The console output as usual, remembering each row's rate (its median when
// repetitions are asked for) for the comparison at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      if (!median && medians_.count(name)) continue;
      for (const char* counter : {"hashes/s", "ROMs/s"}) {
        const auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        if (median) {
          rates_[name] = it->second.value;
          medians_[name] = true;
        } else {
          // Plain repetitions: keep the mean.
          auto& [sum, count] = sums_[name];
          sum += it->second.value;
          ++count;
          rates_[name] = sum / count;
        }
      }
    }
  }

  void print_ratios() const {
    // A row is `ours` against `base`: a multiple of the baseline, or (share)
    // a fraction of the ceiling. The baseline's reads wait one after the
    // other, so its rate moves most with how busy the host's L3 is; the
    // compiled batch's share of the ceiling compares across hosts and hours.
    struct Row {
      const char* what;
      const char* ours;
      const char* base;
      bool share = false;
    };
    const Row rows[] = {
        {"velquor_hash_payload", "BM_HashPayload_Velquor", "BM_HashPayload_Baseline"},
        {"velquor_hash_payload_batch", "BM_HashPayloadBatch_Velquor", "BM_HashPayload_Baseline"},
        {"  compiled", "BM_HashPayloadBatchCompiled_Velquor", "BM_HashPayload_Baseline"},
        {"  BLAKE2b alone (ceiling)", "BM_HashPayloadBatchBlake2b_Velquor", "BM_HashPayload_Baseline"},
        {"    compiled batch", "BM_HashPayloadBatchCompiled_Velquor", "BM_HashPayloadBatchBlake2b_Velquor", true},
        {"velquor_build_rom", "BM_BuildRom_Velquor", "BM_BuildRom_Baseline"},
    };
    std::printf("\nspeed against the libsodium baseline, one thread:\n");
    for (const Row& r : rows) {
      const auto ours = rates_.find(r.ours), base = rates_.find(r.base);
      if (ours == rates_.end() || base == rates_.end() || base->second <= 0) continue;
      if (r.share) {
        std::printf("  %-28s %.2f of the ceiling\n", r.what, ours->second / base->second);
        continue;
      }
      std::printf("  %-28s %.2fx  (%.1f against %.1f %s)\n", r.what, ours->second / base->second, ours->second,
                  base->second, std::strstr(r.ours, "BuildRom") ? "ROMs/s" : "hashes/s");
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
  std::map<std::string, std::pair<double, int>> sums_;
};

}  // namespace

int main(int argc, char** argv) {
  // Another output format than the console's: the library's own reporter and
  // no closing table. Read before Initialize takes the flags out of argv.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
      console = false;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "baseline: sodium_init failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (!baseline_is_right()) {
    std::fprintf(stderr, "baseline: refusing to measure against a baseline that computes another hash\n");
    return 1;
  }
  if (!console) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
  }
  benchmark::Shutdown();
  return 0;
}
