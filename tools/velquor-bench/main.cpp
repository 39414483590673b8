// velquor-bench: how fast this machine mines, offline, for choosing threads
// and hardware. It says what the machine is (CPU, cores, caches, memory),
// builds one ROM the way the miner does, checks that the batch hash agrees
// with the portable single hash, and then hashes the miner's payload text on
// T threads for S seconds, reporting the rate of each thread and of all
// together; or, with --sweep, on 1, 2, 4, ... up to T threads with the scaling
// at each; each measurement K times (--repeat) with its minimum, median and
// maximum; as text or as one JSON document (--json).
#include "hash/velquor.h"
#include "miner/help_text.h"
#include "protocol/rom_seed.h"
#include "platform/code_memory.h"
#include "platform/console_window.h"
#include "platform/crypto_init.h"
#include "platform/os_words.h"
#include "platform/rom_memory.h"
#include "platform/version.h"
#include "tools/velquor-bench/host_info.h"
#include "tools/velquor-bench/payload_batch.h"
#include "tools/velquor-bench/recommend.h"

#include <nlohmann/json.hpp>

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

// Bounds both an explicit --threads value and the default taken from the hardware, so a start
// without options meets the same limit as one with them.
constexpr int MAX_THREADS = 1024;
// Added to a clock reading in measure(): 86400 s is 8.64e13 ns, far inside a 64-bit tick count.
// The help and the error text print it through a cast to int, so it has to stay a whole number.
constexpr double MAX_SECONDS = 86400;
constexpr double DEFAULT_SECONDS = 10;
constexpr int MAX_REPEAT = 1000;
// Checked before any rate is measured: enough nonces that every lane of a
// batch sees many different payloads.
constexpr uint32_t CHECK_NONCES = 256;
// Needs 64 bits, since it is above 2^32. With CHECK_NONCES at 256 the check covers the nonces
// 9876543210 to 9876543465.
constexpr uint64_t CHECK_FIRST_NONCE = 9876543210;

const char kUsage[] = "usage: velquor-bench [--threads T] [--seconds S] [--sweep] [--repeat K] [--json]\n";

// Filled by parse() and read-only afterwards. The 0 in threads is a placeholder: parse() replaces
// it with the hardware count before it reads the first argument, and measure() needs at least 1.
struct Options {
  int threads = 0;
  double seconds = DEFAULT_SECONDS;
  bool sweep = false;
  int repeat = 1;
  bool json = false;
};

// The default for --threads. The standard library returns 0 when it cannot tell, which becomes 1
// here so that there is a thread to measure; larger machines are cut to MAX_THREADS.
int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, MAX_THREADS));
}

// Succeeds when the whole text is one number of type T. from_chars stops at the first character it
// cannot use, so for "8x" end points at the x and the comparison fails. It skips no spaces and
// takes no leading plus sign, and a value too large for T comes back as an error. The range is
// left to the caller.
template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Returns the status instead of exiting, so that parse() can pass it up and main() still reaches
// its console window call.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "velquor-bench: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Limits and defaults are printed from the constants that parse() checks against, so changing a
// constant changes the help as well. The option names and the synopsis are written out by hand
// here and again in kUsage.
void print_help() {
  const HelpPlatform platform = this_help_platform();
  HelpText help;
  help.synopsis("velquor-bench", "[--threads T] [--seconds S] [--sweep] [--repeat K] [--json]");
  help.paragraph(
      "Measures this machine's velquor hash rate offline, with the miner's own ROM and payload text, before it "
      "reports anything checking that the fast batch hash gives the same results as the portable one.");
  help.blank().set_column(16);
  help.row("--threads T", "hashing threads, 1 to " + std::to_string(MAX_THREADS) + " (default: all " +
                              std::to_string(hardware_threads()) + " hardware threads)");
  help.row("--seconds S", "how long to hash, more than 0 and at most " + std::to_string(static_cast<int>(MAX_SECONDS)) +
                              " (default " + std::to_string(static_cast<int>(DEFAULT_SECONDS)) +
                              "); each run of --sweep and --repeat takes as long");
  help.row("--sweep", "measure 1, 2, 4, ... threads, the number of cores where a core runs two threads, and "
                      "T, with the scaling at each: the rate against that many times the one-thread rate");
  help.row("--repeat K", "measure each K times (1 to " + std::to_string(MAX_REPEAT) +
                             ", default 1): minimum, median and maximum");
  help.row("--json", "print everything as one JSON document instead of text");
  help.row("--version", "print the version and exit");
  help.row("-h, --help", "this text");
  help.blank().paragraph("VELQUOR_SIMD=scalar|avx2|avx512 picks a narrower kernel than the widest one the CPU runs.");
  help.blank().heading("Exit status:").set_column(8);
  help.row("0", "measured, or this help shown");
  help.row("1", "the check failed");
  help.row("2", "usage error");
  help.blank().paragraph(manual_pointer("velquor-bench", platform));
  std::fputs(help.str().c_str(), stdout);
}

// Fills options, or returns the exit status to end with.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Set before the loop so that an explicit --threads overwrites it. When an option is given twice
  // the later value stands.
  options.threads = hardware_threads();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      return 0;
    }
    if (arg == "--version") {
      print_version_line("Bench");
      return 0;
    }
    if (arg == "--sweep" || arg == "--json") {
      (arg == "--sweep" ? options.sweep : options.json) = true;
      continue;
    }
    if (arg != "--threads" && arg != "--seconds" && arg != "--repeat")
      return usage_error("unknown option " + std::string(arg));
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    // Takes the next argument whatever it looks like and moves i past it. In "--threads --json"
    // the text "--json" becomes the value, fails as a number and ends in a usage error.
    const std::string_view value = argv[++i];
    if (arg == "--repeat") {
      if (!parse_number(value, options.repeat) || options.repeat < 1 || options.repeat > MAX_REPEAT)
        return usage_error("--repeat takes a whole number from 1 to " + std::to_string(MAX_REPEAT));
    } else if (arg == "--threads") {
      if (!parse_number(value, options.threads) || options.threads < 1 || options.threads > MAX_THREADS)
        return usage_error("--threads takes a whole number from 1 to " + std::to_string(MAX_THREADS));
    } else {
      // from_chars reads no "inf" or "nan" past the bounds below.
      if (!parse_number(value, options.seconds) || !(options.seconds > 0) || options.seconds > MAX_SECONDS)
        return usage_error("--seconds takes a number above 0 and at most " +
                           std::to_string(static_cast<int>(MAX_SECONDS)));
    }
  }
  // Empty means carry on. Help and version return an engaged 0, which ends the run just as a usage
  // error's 2 does.
  return std::nullopt;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Huge pages: "yes", "no", "partly", or "unknown" where the platform does not say.
struct HugePages {
  std::string verdict;
  std::optional<size_t> bytes;
};
HugePages huge_pages(const RomMemory& rom) {
  // Three outcomes come from one optional: nothing gives "unknown", while a known count is
  // compared with the ROM size. The full size gives "yes", 0 gives "no" and anything between gives
  // "partly".
  const std::optional<size_t> huge = rom.huge_page_bytes();
  if (!huge) return {"unknown", std::nullopt};
  return {*huge == rom.size() ? "yes" : *huge == 0 ? "no" : "partly", huge};
}

// Written by one hashing thread and read by measure() after the join, so it needs no lock. A
// thread that finds the deadline already passed leaves both members at 0.
struct ThreadResult {
  uint64_t hashes = 0;
  double seconds = 0;
};

// One thread's share: the nonces first, first + stride, ... in batches of the
// lanes, until the deadline.
void hash_until(const Work& work, const RomMemory& rom, uint32_t lanes, uint64_t first, uint64_t stride,
                std::latch& start, const Clock::time_point& deadline, ThreadResult& result,
                std::atomic<uint8_t>& sink) {
  // The batch and the code buffer are set up before the latch, so their cost stays out of the
  // timed part.
  PayloadBatch batch(work, lanes);
  const CodeMemory code;  // each thread compiles into its own
  uint8_t out[VELQUOR_MAX_LANES * VELQUOR_OUT_SIZE];
  uint8_t seen = 0;
  uint64_t nonce = first;
  // Blocks until all n threads and measure() itself have arrived. The deadline may be read only
  // after this line, because measure() writes it just before its own arrival.
  start.arrive_and_wait();
  const Clock::time_point began = Clock::now();
  Clock::time_point now = began;
  // The clock is read between batches, so the last batch may end after the deadline. Its hashes
  // count, and so does its time, because result.seconds runs to the last clock reading and not to
  // the deadline.
  while (now < deadline) {
    batch.fill(nonce, stride, lanes);
    velquor_hash_payload_batch_compiled(batch.texts(), batch.lengths(), lanes, rom.data(),
                                        static_cast<uint32_t>(rom.size()), out, code.code());
    seen ^= out[0];
    // Skips the nonces this batch used. With 3 threads and 8 lanes, thread 1 hashes 1, 4, ... 22
    // and goes on at 1 + 3 * 8 = 25, while threads 0 and 2 take the numbers between, so no two
    // threads repeat work.
    nonce += stride * lanes;
    result.hashes += lanes;
    now = Clock::now();
  }
  result.seconds = seconds_between(began, now);
  // Relaxed order is enough: the value is never read, and the join in measure() is what makes each
  // thread's results visible.
  sink.fetch_xor(seen, std::memory_order_relaxed);  // the outputs are used
}

// One measurement: n threads for the given seconds.
struct Measurement {
  std::vector<double> per_thread;  // hashes/s of each thread
  // Not the sum of per_thread: it divides all hashes by the wall time of the whole measurement,
  // while each thread's rate uses that thread's own running time.
  double total = 0;                // hashes/s of all together
  uint64_t hashes = 0;
  double wall = 0;
};

// Runs one measurement, or says why it could not (a thread would not start).
std::optional<Measurement> measure(const Work& work, const RomMemory& rom, uint32_t lanes, int n, double seconds) {
  // Sized once before any thread starts, because each thread keeps a reference to its element and
  // a reallocation would leave it dangling.
  std::vector<ThreadResult> results(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  // One arrival for each of the n threads and one for this function, which therefore decides when
  // hashing begins.
  std::latch start(n + 1);
  std::atomic<uint8_t> sink{0};
  Clock::time_point deadline = Clock::time_point::max();  // set before the threads are let go
  try {
    for (int t = 0; t < n; ++t) {
      threads.emplace_back(hash_until, std::cref(work), std::cref(rom), lanes, uint64_t(t), uint64_t(n),
                           std::ref(start), std::cref(deadline), std::ref(results[size_t(t)]), std::ref(sink));
    }
  } catch (const std::system_error& e) {
    // The thread that failed is not in the vector, so its number is the size plus one: with two
    // running, the message names thread 3.
    std::fprintf(stderr, "velquor-bench: could not start thread %zu of %d: %s\n", threads.size() + 1, n,
                 e.what());
    // Release the threads already waiting; they see the deadline passed.
    deadline = Clock::time_point::min();
    // Stands in for the threads that never started; the next line adds this function's own
    // arrival. If 2 of 8 started, 6 + 1 are counted here and the 2 arrive themselves, which makes
    // the 9 the latch waits for. With fewer the joins below would never return.
    start.count_down(static_cast<std::ptrdiff_t>(n - threads.size()));
    start.count_down();
    for (std::thread& th : threads) th.join();
    return std::nullopt;
  }
  const Clock::time_point began = Clock::now();
  // The time starts here, after all threads have been created, so a slow start of many threads
  // does not shorten the measurement. The cast turns fractional seconds into the clock's whole
  // ticks.
  deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  start.count_down();  // the latch orders the deadline's write before every thread's read
  for (std::thread& th : threads) th.join();
  Measurement m;
  // Taken after the last join, so it includes the batches that ran past the deadline and the time
  // to end the threads.
  m.wall = seconds_between(began, Clock::now());
  for (const ThreadResult& r : results) {
    m.hashes += r.hashes;
    // A thread that woke after a very short --seconds had passed has 0 seconds and gets the rate 0
    // instead of a division by zero.
    m.per_thread.push_back(r.seconds > 0 ? double(r.hashes) / r.seconds : 0.0);
  }
  m.total = m.wall > 0 ? double(m.hashes) / m.wall : 0.0;
  return m;
}

// Minimum, median and maximum of at least one value (the median of an even
// count is the mean of the middle two).
struct Spread {
  double min = 0, median = 0, max = 0;
};
// Takes a copy because it sorts. The values 5, 1, 3 give 1, 3, 5; the values 4, 1, 3, 2 give the
// median (2 + 3) / 2 = 2.5. An empty vector is not allowed, and run() passes one value per repeat,
// at least 1.
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

std::string optional_size(const std::optional<uint64_t>& bytes) { return bytes ? size_text(*bytes) : "unknown"; }

// Works in a fixed order: describe the host, build the ROM, compare the two hashes, then measure.
// The JSON document is filled in along the way in both modes; text mode prints and flushes each
// stage as it finishes, while JSON mode holds everything back so that stdout carries a single
// document.
int run(const Options& options) {
  const Clock::time_point started = Clock::now();
  const bool text = !options.json;
  const uint32_t lanes = velquor_batch_lanes();
  const char* path = velquor_simd_path();
  const HostInfo host = host_info();
  nlohmann::json doc;
  doc["tool"] = "velquor-bench";
  // An unknown item becomes null, so a reader can tell it from a measured 0. hardware_threads is
  // the exception and keeps its 0.
  doc["host"] = {
      {"cpu", host.cpu_model.empty() ? nlohmann::json(nullptr) : nlohmann::json(host.cpu_model)},
      {"hardware_threads", host.hardware_threads},
      {"cores", host.cores ? nlohmann::json(*host.cores) : nlohmann::json(nullptr)},
      {"l1d_bytes", host.l1d ? nlohmann::json(*host.l1d) : nlohmann::json(nullptr)},
      {"l2_bytes", host.l2 ? nlohmann::json(*host.l2) : nlohmann::json(nullptr)},
      {"l3_bytes", host.l3 ? nlohmann::json(*host.l3) : nlohmann::json(nullptr)},
      {"memory_bytes", host.memory ? nlohmann::json(*host.memory) : nlohmann::json(nullptr)},
  };
  doc["threads"] = options.threads;
  doc["seconds"] = options.seconds;
  doc["repeat"] = options.repeat;
  doc["sweep"] = options.sweep;
  doc["simd_path"] = path;
  doc["lanes"] = lanes;
  // Ascending and without duplicates: 12 threads on a host with 6 cores and 12 hardware threads
  // give 1, 2, 4, 6, 8, 12. The loop below relies on 1 coming first in a sweep.
  const std::vector<int> levels = options.sweep ? sweep_levels(options.threads, host.cores, host.hardware_threads) : std::vector<int>{options.threads};
  if (text) {
    // What is about to be measured: one count, or each count of the sweep.
    std::string counts;
    for (size_t i = 0; i < levels.size(); ++i) counts += (i == 0 ? "" : ", ") + std::to_string(levels[i]);
    const bool many = levels.size() > 1 || levels[0] != 1;
    std::string repeats;
    if (options.repeat > 1) repeats = ", " + std::to_string(options.repeat) + " runs of";
    // Puts the sentence together from optional parts. A sweep to 4 threads with 3 repeats prints
    // "1, 2, 4 threads in turn, 3 runs of 10 s each"; a single thread measured once prints "1
    // thread for 10 s".
    std::printf("velquor-bench: %s thread%s%s%s %g s%s\n", counts.c_str(), many ? "s" : "",
                options.sweep ? " in turn" : "", repeats.empty() ? " for" : repeats.c_str(), options.seconds,
                levels.size() > 1 || options.repeat > 1 ? " each" : "");
    std::printf("CPU: %s\n", host.cpu_model.empty() ? "unknown" : host.cpu_model.c_str());
    std::printf("cores: %s, %u hardware threads\n", host.cores ? std::to_string(*host.cores).c_str() : "unknown",
                host.hardware_threads);
    std::printf("caches: L1d %s, L2 %s, L3 %s (one of each)\n", optional_size(host.l1d).c_str(),
                optional_size(host.l2).c_str(), optional_size(host.l3).c_str());
    std::printf("memory: %s\n", optional_size(host.memory).c_str());
    std::printf("SIMD path: %s\n", path);
    std::printf("lanes: %u\n", lanes);
    std::fflush(stdout);
  }

  // The same ROM a miner builds for this work: seed text, SHA-256, expand.
  const Work work = bench_work();
  const std::string seed_text = rom_seed_text(work.index, work.dataset_cycle);
  const auto seed = rom_seed_digest(seed_text);
  // Built once and shared by the check and all measurements; the hashing threads get it by const
  // reference, so it has to outlive every measure() call.
  RomMemory rom(VELQUOR_ROM_SIZE);
  const Clock::time_point build_start = Clock::now();
  velquor_build_rom(seed.data(), static_cast<uint32_t>(seed.size()), rom.data(), static_cast<uint32_t>(rom.size()));
  const double build_ms = 1000 * seconds_between(build_start, Clock::now());
  const HugePages huge = huge_pages(rom);
  const double total_mib = double(rom.size()) / (1 << 20);
  doc["rom_build_ms"] = build_ms;
  doc["huge_pages"] = {{"verdict", huge.verdict},
                       {"bytes", huge.bytes ? nlohmann::json(*huge.bytes) : nlohmann::json(nullptr)},
                       {"rom_bytes", rom.size()}};
  if (text) {
    std::printf("ROM build: %.1f ms\n", build_ms);
    if (huge.bytes) {
      std::printf("%s: %s (%.0f of %.0f MiB)\n", LARGE_PAGES_WORDS, huge.verdict.c_str(), double(*huge.bytes) / (1 << 20),
                  total_mib);
    } else {
      std::printf("%s: unknown (this platform does not say)\n", LARGE_PAGES_WORDS);
    }
    std::fflush(stdout);
  }

  // Used for this question and for the check. The hashing threads do not share it, since each one
  // makes its own.
  const CodeMemory code;
  const bool compiled = velquor_compiled_in_use(code.code()) == 1;
  doc["compiled_machine"] = compiled;
  if (text) std::printf("compiled machine: %s\n", compiled ? "yes" : "no");
  const Agreement check = check_agreement(work, CHECK_FIRST_NONCE, CHECK_NONCES, lanes, rom.data(),
                                          static_cast<uint32_t>(rom.size()), code.code());
  // The batch digest is recorded in either case; the single digest and the first differing nonce
  // are added when the two disagree.
  doc["check"] = {{"nonces", CHECK_NONCES}, {"agree", check.agree}, {"batch_sha256", hex_of(check.batch_sum.data(), 32)}};
  if (!check.agree) {
    doc["check"]["single_sha256"] = hex_of(check.single_sum.data(), 32);
    doc["check"]["first_difference"] = check.first_difference;
    if (text) {
      std::printf("check: %u nonces, batch SHA-256 %s, single SHA-256 %s\n", CHECK_NONCES,
                  hex_of(check.batch_sum.data(), 32).c_str(), hex_of(check.single_sum.data(), 32).c_str());
    } else {
      std::printf("%s\n", doc.dump(2).c_str());
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\n*** velquor-bench: HASH MISMATCH ***\n"
                 "The %s batch path (%u lanes, %s machine) disagrees with the portable single\n"
                 "hash, first at nonce %llu. A miner on this path would submit wrong hashes.\n"
                 "No rate is reported. VELQUOR_SIMD=scalar selects the portable lanes.\n",
                 path, lanes, compiled ? "compiled" : "interpreted",
                 static_cast<unsigned long long>(check.first_difference));
    // Leaves before anything is measured, so neither the text nor the JSON document contains a
    // rate from a hash that gave different results.
    return 1;
  }
  if (text) {
    std::printf("check: %u nonces, batch and single agree, SHA-256 %s\n", CHECK_NONCES,
                hex_of(check.batch_sum.data(), 32).c_str());
    std::fflush(stdout);
  }

  // Every level (one without --sweep), each measured K times in a row.
  nlohmann::json runs = nlohmann::json::array();
  std::vector<SweepPoint> points;
  double one_thread = 0;  // the median rate of one thread, for the scaling
  for (const int n : levels) {
    std::vector<double> totals;
    // Survives the repeat loop because the per-thread rates and the plain report come from the
    // last run, while the spread is taken over all of them.
    std::optional<Measurement> last;
    for (int k = 0; k < options.repeat; ++k) {
      last = measure(work, rom, lanes, n, options.seconds);
      if (!last) return 1;
      totals.push_back(last->total);
      if (text && options.repeat > 1) {
        std::printf("%d thread%s, run %d: %.1f hashes/s (%llu hashes in %.2f s)\n", n, n == 1 ? "" : "s", k + 1,
                    last->total, static_cast<unsigned long long>(last->hashes), last->wall);
        std::fflush(stdout);
      }
    }
    const Spread s = spread_of(totals);
    // Must come before the scaling below, which at the level 1 then divides the rate by itself and
    // gives 1.
    if (n == 1) one_thread = s.median;
    points.push_back({n, s.median});
    nlohmann::json level = {{"threads", n},    {"totals", totals}, {"min", s.min},
                            {"median", s.median}, {"max", s.max},  {"per_thread_last_run", last->per_thread}};
    const bool scaled = options.sweep && one_thread > 0;
    // The share of perfect scaling reached: 380 hashes/s on 4 threads against 100 on one is 380 /
    // (4 * 100) = 0.95. Outside a sweep, or when one thread measured 0, there is no base and the
    // document gets null.
    const double scaling = scaled ? s.median / (n * one_thread) : 0;
    level["scaling"] = scaled ? nlohmann::json(scaling) : nlohmann::json(nullptr);
    runs.push_back(level);
    if (!text) continue;
    if (!options.sweep && options.repeat == 1) {
      // The plain report: every thread, then the total.
      for (size_t t = 0; t < last->per_thread.size(); ++t) std::printf("thread %zu: %.1f hashes/s\n", t, last->per_thread[t]);
      std::printf("total: %.1f hashes/s (%llu hashes in %.2f s)\n", last->total,
                  static_cast<unsigned long long>(last->hashes), last->wall);
    } else {
      std::printf("%d thread%s: median %.1f hashes/s (min %.1f, max %.1f, %d run%s), %.1f a thread", n,
                  n == 1 ? "" : "s", s.median, s.min, s.max, options.repeat, options.repeat == 1 ? "" : "s",
                  s.median / n);
      if (scaled) std::printf(", scaling %.2f", scaling);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  doc["runs"] = runs;
  // 0 stands for no recommendation, either without --sweep or when no level had a rate above 0.
  const int recommended = options.sweep ? recommended_threads(points) : 0;
  doc["recommended_threads"] = recommended > 0 ? nlohmann::json(recommended) : nlohmann::json(nullptr);
  const double duration = seconds_between(started, Clock::now());
  doc["duration_seconds"] = duration;
  if (!text) {
    std::printf("%s\n", doc.dump(2).c_str());
    return 0;
  }
  if (recommended > 0) {
    const auto best = std::max_element(points.begin(), points.end(),
                                       [](const SweepPoint& a, const SweepPoint& b) { return a.rate < b.rate; });
    // Always finds an entry, because recommended_threads() returns the thread count of one of
    // these points; the result is therefore used without a test against end().
    const auto chosen = std::find_if(points.begin(), points.end(),
                                     [&](const SweepPoint& p) { return p.threads == recommended; });
    // The two differ when a smaller count came close enough: with 1000 hashes/s at 8 threads and
    // 985 at 4, the limit is 1000 * 0.98 = 980 and 4 is recommended.
    if (chosen->threads == best->threads) {
      std::printf("recommended: --threads %d (the best total rate, %.1f hashes/s)\n", recommended, chosen->rate);
    } else {
      std::printf("recommended: --threads %d (%.1f hashes/s, within %.0f %% of the best, %.1f at %d threads)\n",
                  recommended, chosen->rate, RECOMMEND_WITHIN * 100, best->rate, best->threads);
    }
  } else if (!options.sweep) {
    std::printf("(--sweep measures several thread counts and recommends one)\n");
  }
  std::printf("duration: %.1f s\n", duration);
  std::fflush(stdout);
  return 0;
}

int run_tool(int argc, char** argv) {
  Options options;
  // Tests whether a status is present, not whether it is zero, so the 0 from --help ends the run
  // here too.
  if (const std::optional<int> status = parse(argc, argv, options)) return *status;
  // Turns exceptions from the setup and the run into a message and status 1. It covers this thread
  // alone; an exception leaving a hashing thread would end the process.
  try {
    init_crypto_library();
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquor-bench: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_tool(argc, argv);
  // Started from Explorer (where a double-click measures with the defaults),
  // the window stays until the results have been read.
  hold_own_console_window(false);
  return status;
}
