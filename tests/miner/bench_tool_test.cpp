// velquor-bench: the agreement check that stands between a broken fast path
// and a reported rate, what it reads about the machine, and the real
// executable run briefly: plain, swept and repeated, as text and as JSON.
#include "platform/code_memory.h"
#include "tools/velquor-bench/host_info.h"
#include "tools/velquor-bench/payload_batch.h"
#include "tools/velquor-bench/recommend.h"

#include <nlohmann/json.hpp>

#include "hash/velquor.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <regex.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// A small ROM keeps the check cheap; the machine takes any length from 64 bytes.
std::vector<uint8_t> small_rom() {
  // 1 << 16 is 65536 bytes, which fits the 32-bit length that the hash functions take, so the
  // casts of rom.size() here and in the tests lose nothing.
  std::vector<uint8_t> rom(1 << 16);
  // An array of four characters rather than a string literal, so sizeof is 4 and no terminating
  // zero becomes part of the seed.
  const uint8_t seed[4] = {'b', 'e', 'n', 'c'};
  velquor_build_rom(seed, sizeof seed, rom.data(), static_cast<uint32_t>(rom.size()));
  return rom;
}

// Batch functions with the faults a fast path can have.
void batch_lane_two_wrong(const uint8_t* const p[], const uint32_t n[], uint32_t count, const uint8_t* rom,
                          uint32_t len, uint8_t* out, const velquor_code* code) {
  // The right outputs are computed first, so the bit flipped below is the only difference the
  // check can find.
  velquor_hash_payload_batch_compiled(p, n, count, rom, len, out, code);
  // Outputs lie 64 bytes apart: lane 2 covers bytes 128 to 191, and 2 * 64 + 63 = 191 is its last
  // byte. A batch of one or two has no lane 2, so the guard keeps the write inside the outputs
  // that were asked for.
  if (count > 2) out[2 * 64 + 63] ^= 1;  // one bit, in a half the miner never reads
}
// Every hash is right for some nonce but stands in the wrong place, so a comparison that ignored
// the order of the outputs would not notice it.
void batch_lanes_swapped(const uint8_t* const p[], const uint32_t n[], uint32_t count, const uint8_t* rom,
                         uint32_t len, uint8_t* out, const velquor_code* code) {
  // The caller's arrays are const, so the swap works on copies. Only the pointers are copied; the
  // texts stay where they are.
  std::vector<const uint8_t*> q(p, p + count);
  std::vector<uint32_t> m(n, n + count);
  // Text and length have to move together, or a lane would hash a cut or overlong text instead of
  // its neighbour's. A batch of one passes through unchanged.
  if (count > 1) {
    std::swap(q[0], q[1]);
    std::swap(m[0], m[1]);
  }
  velquor_hash_payload_batch_compiled(q.data(), m.data(), count, rom, len, out, code);
}

TEST(BenchAgreement, TheBatchPathAgreesWithTheSingleHash) {
  const std::vector<uint8_t> rom = small_rom();
  const uint32_t rom_len = static_cast<uint32_t>(rom.size());
  // Every lane count, also with a last batch that is not full (10 nonces),
  // interpreted and compiled.
  const CodeMemory memory;
  // The cast gives both list elements the same type; a bare nullptr beside a pointer would leave
  // the loop's list without a type to deduce.
  for (const velquor_code* code : {static_cast<const velquor_code*>(nullptr), memory.code()}) {
    for (uint32_t lanes = 1; lanes <= VELQUOR_MAX_LANES; ++lanes) {
      // Ten nonces from 100 on: three lanes take them as 3, 3, 3 and 1, four lanes as 4, 4 and 2.
      const Agreement a = check_agreement(bench_work(), 100, 10, lanes, rom.data(), rom_len, code);
      EXPECT_TRUE(a.agree) << lanes << " lanes, code " << (code != nullptr) << ", first difference at nonce "
                           << a.first_difference;
      EXPECT_EQ(a.batch_sum, a.single_sum);
    }
  }
}

TEST(BenchAgreement, AFaultyBatchPathIsCaughtAtItsFirstWrongNonce) {
  const std::vector<uint8_t> rom = small_rom();
  const uint32_t rom_len = static_cast<uint32_t>(rom.size());
  struct Case {
    const char* what;
    BatchHashFn batch;
    // The nonce itself, not its index in the run or its lane.
    uint64_t first_difference;
  };
  // The run below starts at nonce 1000 with four lanes, so its first batch holds 1000 to 1003.
  // Lane 2 of it is nonce 1002; with lanes 0 and 1 exchanged, nonce 1000 is already wrong.
  const Case cases[] = {
      {"one bit of lane 2", batch_lane_two_wrong, 1002},
      {"lanes 0 and 1 swapped", batch_lanes_swapped, 1000},
  };
  for (const Case& c : cases) {
    const Agreement a = check_agreement(bench_work(), 1000, 16, 4, rom.data(), rom_len, nullptr, c.batch);
    EXPECT_FALSE(a.agree) << c.what;
    EXPECT_EQ(a.first_difference, c.first_difference) << c.what;
    EXPECT_NE(a.batch_sum, a.single_sum) << c.what;
  }
}

TEST(BenchAgreement, BatchTextsAreTheMinersPayloadsForTheStride) {
  PayloadBatch batch(bench_work(), 4);
  // The first nonce is 2^64 - 2. Adding the stride of 3 gives 2^64 + 1, which wraps to 1, and then
  // come 4 and 7.
  batch.fill(18446744073709551614ull, 3, 4);  // wraps modulo 2^64
  ASSERT_EQ(batch.count(), 4u);
  const char* nonces[] = {"18446744073709551614", "1", "4", "7"};
  for (uint32_t k = 0; k < 4; ++k) {
    const std::string text(reinterpret_cast<const char*>(batch.texts()[k]), batch.lengths()[k]);
    // The comma ends the number in the search, so that nonce 1 is not found in a text whose nonce
    // merely begins with 1.
    EXPECT_NE(text.find(std::string("\"nonce\": ") + nonces[k] + ","), std::string::npos) << text;
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(text.rfind("{\"classifier_version\": \"cls-7\", \"difficulty\": 18, ", 0), 0u) << text;
  }
  batch.fill(0, 1, 9);  // never more than the lanes
  EXPECT_EQ(batch.count(), 4u);
}

struct Result {
  // Stays -1 when the child ran out of time or was ended by a signal, so such a run can pass
  // neither for success (0) nor for a usage error (2).
  int status = -1;
  std::string out, err;
};

// The environment is the test's, with VELQUOR_SIMD set when simd is not empty.
Result run_bench(const std::vector<std::string>& args, const std::string& simd = "") {
  test_support::Child::Options o;
  o.argv = {VELQUOR_BENCH_EXE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!simd.empty()) o.env_set["VELQUOR_SIMD"] = simd;
  test_support::Child child(o);
  Result r;
  const std::optional<int> status = child.wait_exit(std::chrono::minutes(5));
  // No status means the child was still running at the time limit; it is ended here so that it
  // does not outlive the test.
  if (!status) child.terminate();
  if (status && !child.signalled()) r.status = *status;
  r.out = child.out();
  r.err = child.err();
  return r;
}

// The first match of an extended regular expression (POSIX regcomp: libstdc++'s
// std::regex draws false uninitialized-use warnings under the sanitizers)
// whose ^ and $ match at line ends, and its first group, or nothing.
struct Match {
  bool found = false;
  // Empty as well when the pattern has no group or the group took no part in the match.
  std::string group;
};
Match search(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
    // ADD_FAILURE records the failure and goes on, which works in a function that returns a value;
    // the ASSERT macros need a void one. The early return also skips regfree, since a failed
    // regcomp leaves nothing valid to free.
    ADD_FAILURE() << "bad pattern " << pattern;
    return {};
  }
  regmatch_t m[2];
  Match r;
  r.found = regexec(&re, text.c_str(), 2, m, 0) == 0;
  // m[0] is the whole match and m[1] the first group, as start and end offsets into text. An
  // unused group has the start -1, which must not reach substr.
  if (r.found && m[1].rm_so >= 0) r.group = text.substr(size_t(m[1].rm_so), size_t(m[1].rm_eo - m[1].rm_so));
  regfree(&re);
  return r;
}

// Whether a whole line of text matches pattern.
bool has_line(const std::string& text, const std::string& pattern) { return search(text, "^" + pattern + "$").found; }

TEST(BenchTool, ShortRunReportsEveryLineAndSucceeds) {
  const Result r = run_bench({"--threads", "2", "--seconds", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string number = "[0-9]+\\.[0-9]";
  const std::vector<std::string> lines = {
      "velquor-bench: 2 threads for 1 s",
      "CPU: .+",
      "cores: ([0-9]+|unknown), [0-9]+ hardware threads",
      "caches: L1d .+, L2 .+, L3 .+ \\(one of each\\)",
      "memory: ([0-9.]+ (GiB|MiB|KiB|bytes)|unknown)",
      "SIMD path: (scalar|avx2|avx512)",
      "lanes: (4|8|32)",
      "ROM build: " + number + " ms",
      "huge pages: (yes|no|partly) \\([0-9]+ of 32 MiB\\)",
      "compiled machine: (yes|no)",
      "check: 256 nonces, batch and single agree, SHA-256 [0-9a-f]{64}",
      "thread 0: " + number + " hashes/s",
      "thread 1: " + number + " hashes/s",
      "total: " + number + " hashes/s \\([0-9]+ hashes in [0-9.]+ s\\)",
      "duration: [0-9]+\\.[0-9] s",
  };
  for (const std::string& line : lines) EXPECT_TRUE(has_line(r.out, line)) << line << "\n--- output:\n" << r.out;
  EXPECT_EQ(r.out.find("thread 2:"), std::string::npos);
  // The ROM's seed text is the miner's business, not the report's.
  EXPECT_EQ(r.out.find("velquor-rom"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("seed"), std::string::npos) << r.out;
  EXPECT_FALSE(search(r.out, "^recommended:").found) << "a recommendation needs a sweep";
}

// --sweep with --repeat: every level (1, 2, then the threads asked for),
// each run, and the spread and scaling of each, after the same check.
TEST(BenchTool, SweepWithRepeatsReportsEveryLevelAndRun) {
  const Result r = run_bench({"--threads", "3", "--seconds", "0.05", "--sweep", "--repeat", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_line(r.out, "check: 256 nonces, batch and single agree, SHA-256 [0-9a-f]{64}")) << r.out;
  const std::string number = "[0-9]+\\.[0-9]";
  for (const char* level : {"1 thread", "2 threads", "3 threads"}) {
    for (const char* run : {"1", "2"}) {
      const std::string line = std::string(level) + ", run " + run + ": " + number + " hashes/s \\([0-9]+ hashes in [0-9.]+ s\\)";
      EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
    const std::string summary = std::string(level) + ": median " + number + " hashes/s \\(min " + number + ", max " +
                                number + ", 2 runs\\), " + number + " a thread, scaling [0-9]+\\.[0-9]{2}";
    EXPECT_TRUE(has_line(r.out, summary)) << summary << "\n" << r.out;
  }
  EXPECT_TRUE(has_line(r.out, "1 thread: .*, scaling 1\\.00")) << r.out;
  // The header names the counts measured, not only the last one.
  EXPECT_EQ(r.out.rfind("velquor-bench: 1, 2, 3 threads in turn, 2 runs of 0.05 s each\n", 0), 0u) << r.out;
  EXPECT_TRUE(has_line(r.out, "recommended: --threads [123] \\(.*hashes/s.*\\)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "duration: [0-9]+\\.[0-9] s")) << r.out;
  EXPECT_FALSE(search(r.out, "^4 threads").found) << r.out;
  EXPECT_FALSE(search(r.out, "^thread 0:").found) << "per-thread lines belong to a single plain run";
}

// --json: one document on standard output and nothing else, with what the
// text says, the same checksum as the text run, and every run's figures.
TEST(BenchTool, JsonIsOneDocumentWithEveryFigure) {
  const Result text = run_bench({"--threads", "1", "--seconds", "0.01"});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  const Match sum = search(text.out, "SHA-256 ([0-9a-f]{64})$");
  ASSERT_TRUE(sum.found) << text.out;

  const Result r = run_bench({"--threads", "2", "--seconds", "0.05", "--sweep", "--repeat", "3", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
  EXPECT_EQ(doc.at("tool"), "velquor-bench");
  EXPECT_EQ(doc.at("check").at("agree"), true);
  EXPECT_EQ(doc.at("check").at("nonces"), 256);
  EXPECT_EQ(doc.at("check").at("batch_sha256"), sum.group);
  EXPECT_EQ(doc.at("lanes"), velquor_batch_lanes());
  EXPECT_EQ(doc.at("simd_path"), velquor_simd_path());
  EXPECT_GT(doc.at("rom_build_ms").get<double>(), 0);
  const nlohmann::json& host = doc.at("host");
  for (const char* key : {"cpu", "cores", "l1d_bytes", "l2_bytes", "l3_bytes", "memory_bytes"}) {
    EXPECT_TRUE(host.contains(key)) << key;  // a value, or null where the platform does not say
  }
  EXPECT_GE(host.at("hardware_threads").get<unsigned>(), 1u);
  const nlohmann::json& runs = doc.at("runs");
  ASSERT_EQ(runs.size(), 2u) << r.out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const nlohmann::json& level = runs[i];
    EXPECT_EQ(level.at("threads"), int(i + 1));
    ASSERT_EQ(level.at("totals").size(), 3u);
    const double min = level.at("min"), median = level.at("median"), max = level.at("max");
    EXPECT_GT(min, 0);
    EXPECT_LE(min, median);
    EXPECT_LE(median, max);
    EXPECT_EQ(level.at("per_thread_last_run").size(), i + 1);
    EXPECT_TRUE(level.at("scaling").is_number());
  }
  EXPECT_DOUBLE_EQ(runs[0].at("scaling").get<double>(), 1.0);
  const int recommended = doc.at("recommended_threads").get<int>();
  EXPECT_TRUE(recommended == 1 || recommended == 2) << recommended;
  EXPECT_GT(doc.at("duration_seconds").get<double>(), 0.3) << "six runs of 0.05 s and a ROM";
  EXPECT_FALSE(doc.contains("rom_seed_text"));
  EXPECT_EQ(r.out.find("velquor-rom"), std::string::npos);
}

// The recommendation: the best total rate, or fewer threads within 2 % of it.
TEST(BenchRecommendation, FewestThreadsWithinTwoPerCentOfTheBest) {
  struct Case {
    const char* what;
    std::vector<SweepPoint> points;
    int threads;
  };
  const std::vector<Case> cases = {
      {"nothing measured", {}, 0},
      {"one count", {{4, 100}}, 4},
      {"rising to the last", {{1, 100}, {2, 190}, {4, 350}, {8, 600}}, 8},
      {"a peak before the last", {{1, 100}, {2, 190}, {4, 350}, {8, 340}}, 4},
      {"within 2 % with fewer", {{1, 100}, {2, 190}, {4, 350}, {8, 356}}, 4},
      {"just over 2 % better", {{4, 350}, {8, 357.2}}, 8},
      {"exactly 2 % below", {{4, 98}, {8, 100}}, 4},
      {"a failed level", {{1, 0}, {2, 0}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(recommended_threads(c.points), c.threads) << c.what;
}

// The counts a sweep measures: powers of two below T, then T; on a host whose
// cores run two threads each, the core count as well, so one worker a core is
// measured against two.
TEST(BenchSweep, LevelsIncludeTheCoreCountWhereCoresRunTwoThreads) {
  struct Case {
    const char* what;
    int threads;
    std::optional<unsigned> cores;
    unsigned hardware_threads;
    std::vector<int> levels;
  };
  const std::vector<Case> cases = {
      {"one a core", 15, 15u, 15, {1, 2, 4, 8, 15}},
      {"cores unknown", 12, std::nullopt, 12, {1, 2, 4, 8, 12}},
      {"six cores, twelve threads", 12, 6u, 12, {1, 2, 4, 6, 8, 12}},
      {"eight cores, sixteen threads: already a power of two", 16, 8u, 16, {1, 2, 4, 8, 16}},
      {"T no more than the cores", 4, 6u, 12, {1, 2, 4}},
      {"T just above the cores", 7, 6u, 12, {1, 2, 4, 6, 7}},
      {"one thread", 1, 1u, 2, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(sweep_levels(c.threads, c.cores, c.hardware_threads), c.levels) << c.what;
}

// What the tool reads about the machine from system texts.
TEST(BenchHost, ReadsModelCoresAndCacheSizesFromSystemTexts) {
  // Four processors share the core ids 0, 1, 0, 1 on one physical id, which makes two cores. The
  // model name ends in a space that must go, while the double space inside it stays.
  const std::string two_cores_four_threads =
      "processor\t: 0\nmodel name\t: Example CPU  9000 \nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Example CPU  9000 \nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nmodel name\t: Example CPU  9000 \nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nmodel name\t: Example CPU  9000 \nphysical id\t: 0\ncore id\t\t: 1\n";
  EXPECT_EQ(cpuinfo_model(two_cores_four_threads), "Example CPU  9000");
  EXPECT_EQ(cpuinfo_cores(two_cores_four_threads), 2u);
  // Both processors have core id 0 but different physical ids, so the pair has to be counted; core
  // ids alone would give one.
  const std::string two_sockets =
      "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 1\ncore id: 0\n";
  EXPECT_EQ(cpuinfo_cores(two_sockets), 2u);
  EXPECT_EQ(cpuinfo_model("processor : 0\nBogoMIPS : 50.0\n"), "") << "no model name: unknown";
  EXPECT_EQ(cpuinfo_cores("processor : 0\n"), std::nullopt) << "no core ids: unknown";
  EXPECT_EQ(cpuinfo_model("model name: " + std::string(1000, 'x') + "\n").size(), 200u) << "bounded";

  // K and M are powers of 1024 (32 * 1024 = 32768), a bare number is bytes, and a final newline is
  // accepted. The last entry gives nothing although its product, about 1.02 * 10^17, would fit in
  // 64 bits.
  const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
      {"32K\n", 32768},      {"1024K", 1048576}, {"32M", 33554432}, {"512", 512},
      {"", std::nullopt},    {"K", std::nullopt}, {"12Q", std::nullopt},
      {"99999999999999K", std::nullopt},
  };
  for (const auto& [text, bytes] : sizes) EXPECT_EQ(cache_size_bytes(text), bytes) << text;
  EXPECT_EQ(size_text(32768), "32 KiB");
  EXPECT_EQ(size_text(uint64_t(32) << 20), "32 MiB");
  // 25273036800 / 2^30 is about 23.54, shown with one decimal, while the exact multiples above
  // print without any. 1000 is below 1024 and stays in bytes.
  EXPECT_EQ(size_text(uint64_t(25273036800)), "23.5 GiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
}

TEST(BenchTool, EveryKernelPrintsTheSameChecksum) {
  // The check covers fixed nonces of a fixed work, so every kernel this CPU
  // runs (a wider one than it has falls back) must print the same outputs' sum.
  std::string expected;
  for (const char* simd : {"scalar", "avx2", "avx512"}) {
    const Result r = run_bench({"--threads", "1", "--seconds", "0.01"}, simd);
    if (velquor_code_size() > 0) {
      EXPECT_TRUE(has_line(r.out, "compiled machine: yes")) << simd << "\n" << r.out;
    }
    ASSERT_EQ(r.status, 0) << simd << "\n" << r.out << r.err;
    const Match m = search(r.out, "SHA-256 ([0-9a-f]{64})$");
    ASSERT_TRUE(m.found) << r.out;
    // Only the scalar path can be demanded by name, because a CPU without the wider ones reports
    // what it fell back to.
    if (std::string(simd) == "scalar") {
      EXPECT_TRUE(has_line(r.out, "SIMD path: scalar")) << r.out;
    }
    // The scalar run comes first and sets the sum that the later kernels must reproduce.
    if (expected.empty()) expected = m.group;
    EXPECT_EQ(m.group, expected) << simd;
  }
}

TEST(BenchTool, UsageErrorsExitTwoWithoutMeasuring) {
  // Zero, negative, too large and non-numeric values, numbers with trailing characters, options
  // without their value and unknown arguments. nan needs its own case because it compares false
  // with any bound. --sweep takes no value, so the 2 after it is a stray argument.
  const std::vector<std::vector<std::string>> cases = {
      {"--threads", "0"},       {"--threads", "-1"},     {"--threads", "two"}, {"--threads", "1025"},
      {"--threads", "2x"},      {"--seconds", "0"},      {"--seconds", "-1"},  {"--seconds", "nan"},
      {"--seconds", "inf"},     {"--seconds", "86401"},  {"--threads"},        {"--seconds"},
      {"--frobnicate"},         {"extra"},               {"--repeat", "0"},    {"--repeat", "1001"},
      {"--repeat", "x"},        {"--repeat"},            {"--sweep", "2"},
  };
  for (const auto& args : cases) {
    const Result r = run_bench(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("usage: velquor-bench [--threads T] [--seconds S] [--sweep] [--repeat K] [--json]\n"), std::string::npos) << shown;
    // Nothing on standard output means that not even the heading of a report was printed before
    // the refusal.
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(BenchTool, HelpExitsZeroOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const Result r = run_bench({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // The same usage text as after an error, but here it must open standard output, and standard
    // error stays empty.
    EXPECT_EQ(r.out.rfind("usage: velquor-bench [--threads T] [--seconds S] [--sweep] [--repeat K] [--json]\n", 0), 0u) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

}  // namespace
