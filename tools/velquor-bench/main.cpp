// velquor-bench: how fast this machine mines, offline. It builds one ROM the
// way the miner does, checks that the batch hash agrees with the portable
// single hash, and then hashes the miner's payload text on T threads for S
// seconds, reporting the rate of each thread and of all together.
#include "hash/velquor.h"
#include "miner/code_memory.h"
#include "miner/rom_memory.h"
#include "miner/rom_seed.h"
#include "tools/velquor-bench/payload_batch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_THREADS = 1024;
constexpr double MAX_SECONDS = 86400;
constexpr double DEFAULT_SECONDS = 10;
// Checked before any rate is measured: enough nonces that every lane of a
// batch sees many different payloads.
constexpr uint32_t CHECK_NONCES = 256;
constexpr uint64_t CHECK_FIRST_NONCE = 9876543210;

const char kUsage[] = "usage: velquor-bench [--threads T] [--seconds S]\n";

struct Options {
  int threads = 0;
  double seconds = DEFAULT_SECONDS;
};

int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, MAX_THREADS));
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "velquor-bench: %s\n%s", why.c_str(), kUsage);
  return 2;
}

void print_help() {
  std::printf(
      "%s\n"
      "Measures this machine's velquor hash rate offline, with the miner's own ROM\n"
      "and payload text, before it reports anything checking that the fast batch\n"
      "hash gives the same results as the portable one.\n"
      "\n"
      "  --threads T   hashing threads, 1 to %d (default: all %d hardware threads)\n"
      "  --seconds S   how long to hash, more than 0 and at most %.0f (default %.0f)\n"
      "  -h, --help    this text\n"
      "\n"
      "VELQUOR_SIMD=scalar|avx2|avx512 picks a narrower kernel than the widest one\n"
      "the CPU runs. Exit status: 0 measured, 1 the check failed, 2 usage error.\n",
      kUsage, MAX_THREADS, hardware_threads(), MAX_SECONDS, DEFAULT_SECONDS);
}

// Fills options, or returns the exit status to end with.
std::optional<int> parse(int argc, char** argv, Options& options) {
  options.threads = hardware_threads();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      return 0;
    }
    if (arg != "--threads" && arg != "--seconds") return usage_error("unknown option " + std::string(arg));
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--threads") {
      if (!parse_number(value, options.threads) || options.threads < 1 || options.threads > MAX_THREADS)
        return usage_error("--threads takes a whole number from 1 to " + std::to_string(MAX_THREADS));
    } else {
      // from_chars reads no "inf" or "nan" past the bounds below.
      if (!parse_number(value, options.seconds) || !(options.seconds > 0) || options.seconds > MAX_SECONDS)
        return usage_error("--seconds takes a number above 0 and at most " +
                           std::to_string(static_cast<int>(MAX_SECONDS)));
    }
  }
  return std::nullopt;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void print_huge_pages(const RomMemory& rom) {
  const std::optional<size_t> huge = rom.huge_page_bytes();
  const double total_mib = double(rom.size()) / (1 << 20);
  if (!huge) {
    std::printf("huge pages: unknown (this platform does not say)\n");
    return;
  }
  const char* verdict = *huge == rom.size() ? "yes" : *huge == 0 ? "no" : "partly";
  std::printf("huge pages: %s (%.0f of %.0f MiB)\n", verdict, double(*huge) / (1 << 20), total_mib);
}

struct ThreadResult {
  uint64_t hashes = 0;
  double seconds = 0;
};

// One thread's share: the nonces first, first + stride, ... in batches of the
// lanes, until the deadline.
void hash_until(const Work& work, const RomMemory& rom, uint32_t lanes, uint64_t first, uint64_t stride,
                std::latch& start, const Clock::time_point& deadline, ThreadResult& result,
                std::atomic<uint8_t>& sink) {
  PayloadBatch batch(work, lanes);
  const CodeMemory code;  // each thread compiles into its own
  uint8_t out[VELQUOR_MAX_LANES * VELQUOR_OUT_SIZE];
  uint8_t seen = 0;
  uint64_t nonce = first;
  start.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  Clock::time_point now = began;
  while (now < deadline) {
    batch.fill(nonce, stride, lanes);
    velquor_hash_payload_batch_compiled(batch.texts(), batch.lengths(), lanes, rom.data(),
                                        static_cast<uint32_t>(rom.size()), out, code.code());
    seen ^= out[0];
    nonce += stride * lanes;
    result.hashes += lanes;
    now = Clock::now();
  }
  result.seconds = seconds_between(began, now);
  sink.fetch_xor(seen, std::memory_order_relaxed);  // the outputs are used
}

int run(const Options& options) {
  const uint32_t lanes = velquor_batch_lanes();
  const char* path = velquor_simd_path();
  std::printf("velquor-bench: %d thread%s for %g s\n", options.threads, options.threads == 1 ? "" : "s",
              options.seconds);
  std::printf("SIMD path: %s\n", path);
  std::printf("lanes: %u\n", lanes);
  std::fflush(stdout);

  // The same ROM a miner builds for this work: seed text, SHA-256, expand.
  const Work work = bench_work();
  const std::string seed_text = rom_seed_text(work.index, work.dataset_cycle);
  const auto seed = rom_seed_digest(seed_text);
  RomMemory rom(VELQUOR_ROM_SIZE);
  const Clock::time_point build_start = Clock::now();
  velquor_build_rom(seed.data(), static_cast<uint32_t>(seed.size()), rom.data(), static_cast<uint32_t>(rom.size()));
  const double build_ms = 1000 * seconds_between(build_start, Clock::now());
  std::printf("ROM build: %.1f ms (seed text %s)\n", build_ms, seed_text.c_str());
  print_huge_pages(rom);
  std::fflush(stdout);

  const CodeMemory code;
  const bool compiled = velquor_compiled_in_use(code.code()) == 1;
  std::printf("compiled machine: %s\n", compiled ? "yes" : "no");
  const Agreement check = check_agreement(work, CHECK_FIRST_NONCE, CHECK_NONCES, lanes, rom.data(),
                                          static_cast<uint32_t>(rom.size()), code.code());
  if (!check.agree) {
    std::printf("check: %u nonces, batch SHA-256 %s, single SHA-256 %s\n", CHECK_NONCES,
                hex_of(check.batch_sum.data(), 32).c_str(), hex_of(check.single_sum.data(), 32).c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\n*** velquor-bench: HASH MISMATCH ***\n"
                 "The %s batch path (%u lanes, %s machine) disagrees with the portable single\n"
                 "hash, first at nonce %llu. A miner on this path would submit wrong hashes.\n"
                 "No rate is reported. VELQUOR_SIMD=scalar selects the portable lanes.\n",
                 path, lanes, compiled ? "compiled" : "interpreted",
                 static_cast<unsigned long long>(check.first_difference));
    return 1;
  }
  std::printf("check: %u nonces, batch and single agree, SHA-256 %s\n", CHECK_NONCES,
              hex_of(check.batch_sum.data(), 32).c_str());
  std::fflush(stdout);

  const int n = options.threads;
  std::vector<ThreadResult> results(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  std::latch start(n + 1);
  std::atomic<uint8_t> sink{0};
  Clock::time_point deadline = Clock::time_point::max();  // set before the threads are let go
  try {
    for (int t = 0; t < n; ++t) {
      threads.emplace_back(hash_until, std::cref(work), std::cref(rom), lanes, uint64_t(t), uint64_t(n),
                           std::ref(start), std::cref(deadline), std::ref(results[size_t(t)]), std::ref(sink));
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "velquor-bench: could not start thread %zu of %d: %s\n", threads.size() + 1, n,
                 e.what());
    // Release the threads already waiting; they see the deadline passed.
    deadline = Clock::time_point::min();
    start.count_down(static_cast<std::ptrdiff_t>(n - threads.size()));
    start.count_down();
    for (std::thread& th : threads) th.join();
    return 1;
  }
  const Clock::time_point began = Clock::now();
  deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  start.count_down();  // the latch orders the deadline's write before every thread's read
  for (std::thread& th : threads) th.join();
  const double wall = seconds_between(began, Clock::now());

  uint64_t total = 0;
  for (int t = 0; t < n; ++t) {
    const ThreadResult& r = results[size_t(t)];
    total += r.hashes;
    std::printf("thread %d: %.1f hashes/s\n", t, r.seconds > 0 ? double(r.hashes) / r.seconds : 0.0);
  }
  std::printf("total: %.1f hashes/s (%llu hashes in %.2f s)\n", wall > 0 ? double(total) / wall : 0.0,
              static_cast<unsigned long long>(total), wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> status = parse(argc, argv, options)) return *status;
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquor-bench: %s\n", e.what());
    return 1;
  }
}
