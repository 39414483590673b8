// The batch machine, interpreted and compiled, and the batch entry points
// against the single machine, on every lane kernel this machine runs: same
// bytes for every machine of a batch, whatever the batch's size, the salts'
// lengths or the ROM.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hash/blake2b.h"
#include "hash/expand.h"
#include "hash/lanes.h"
#include "hash/lanes_simd.h"
#include "hash/velquor.h"
#include "hash/vm.h"
#include "hash/vm_batch.h"
#include "hash/vm_jit.h"
#include "hash/vm_ops.h"
#include "platform/code_memory.h"
#include "tests/hash/support.h"

namespace {

using velquor::LaneKernel;
using velquor::SimdPath;
using velquor_test::Bytes;
using velquor_test::to_hex;

// One ROM per length, built once for the whole file.
const Bytes& rom_of(uint32_t len) {
  static std::vector<std::pair<uint32_t, std::unique_ptr<Bytes>>> roms;
  for (auto& [l, r] : roms) {
    if (l == len) return *r;
  }
  auto rom = std::make_unique<Bytes>(len);
  const Bytes seed = velquor_test::pattern(32, uint8_t(len));
  velquor_build_rom(seed.data(), uint32_t(seed.size()), rom->data(), len);
  roms.emplace_back(len, std::move(rom));
  return *roms.back().second;
}

std::string single(const Bytes& rom, const Bytes& salt) {
  uint8_t out[64];
  velquor::run_vm(rom.data(), uint32_t(rom.size()), salt.data(), uint32_t(salt.size()), out);
  return to_hex(out, 64);
}

const char* name_of(SimdPath path) {
  switch (path) {
    case SimdPath::scalar: return "scalar";
    case SimdPath::avx2: return "avx2";
    default: return "avx512";
  }
}

// A lane kernel, and the machine interpreted or compiled.
struct Backend {
  SimdPath path;
  bool compiled;
};

// Test names and failure messages name the backend, not its bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << name_of(b.path) << (b.compiled ? " compiled" : ""); }

// The code memory the compiled backends share (one thread at a time here).
const velquor::CodeBuffer* test_code() {
  static const CodeMemory memory;
  return memory.code();
}

// The public entry points' code buffers: none (interpreted), and the shared
// code memory where this build and machine compile.
std::vector<const velquor_code*> public_codes() {
  std::vector<const velquor_code*> codes = {nullptr};
  static const CodeMemory memory;
  if (memory.available()) codes.push_back(memory.code());
  return codes;
}

// The public batch entry point with the code buffer, or without one.
void payload_batch(const velquor_code* code, const uint8_t* const payloads[], const uint32_t lens[], uint32_t count,
                   const Bytes& rom, uint8_t* out) {
  if (code == nullptr) {
    velquor_hash_payload_batch(payloads, lens, count, rom.data(), uint32_t(rom.size()), out);
  } else {
    velquor_hash_payload_batch_compiled(payloads, lens, count, rom.data(), uint32_t(rom.size()), out, code);
  }
}

class EveryKernel : public ::testing::TestWithParam<Backend> {
 protected:
  const LaneKernel& kernel() {
    const LaneKernel* k = velquor::lane_kernel_for(GetParam().path);
    return *k;
  }
  // The code buffer for run_vm_batch: null when interpreted.
  const velquor::CodeBuffer* code() { return GetParam().compiled ? test_code() : nullptr; }
  // A compiled backend must really compile on a ROM whose length is a power
  // of two, or its tests would pass on the interpreter.
  void expect_compiles(const Bytes& rom) {
    if (code() == nullptr || (rom.size() & (rom.size() - 1)) != 0) return;
    ASSERT_TRUE(velquor::jit::can_compile(rom.data(), uint32_t(rom.size()), *code())) << rom.size();
  }
  void SetUp() override {
    if (velquor::lane_kernel_for(GetParam().path) == nullptr) {
      GTEST_SKIP() << "this machine or build cannot run the " << name_of(GetParam().path) << " path";
    }
    if (GetParam().compiled && test_code() == nullptr) {
      GTEST_SKIP() << "this machine or build cannot run compiled programs";
    }
  }
};

std::string path_name(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(name_of(info.param.path)) + (info.param.compiled ? "_compiled" : "");
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryKernel,
                         ::testing::Values(Backend{SimdPath::scalar, false}, Backend{SimdPath::avx2, false},
                                           Backend{SimdPath::avx512, false}, Backend{SimdPath::scalar, true},
                                           Backend{SimdPath::avx2, true}, Backend{SimdPath::avx512, true}),
                         path_name);

// The known answer of the self-test, in every machine of a full batch and of
// every smaller one.
TEST_P(EveryKernel, KnownAnswerInEveryMachineOfEveryBatchSize) {
  const Bytes& rom = rom_of(VELQUOR_ROM_SIZE);
  Bytes salt = velquor_test::text("nonce-0");
  salt.resize(16, 0);
  // The self-test's seed builds the self-test's ROM; a different ROM is used
  // here, so the answer to match is the single machine's on this ROM, plus
  // the true known answer through a ROM built from the real seed below.
  const std::string expected = single(rom, salt);
  expect_compiles(rom);
  for (uint32_t count = 1; count <= kernel().lanes; ++count) {
    for (uint32_t interleave : {1u, 2u, 4u, 8u}) {
      std::vector<const uint8_t*> salts(count, salt.data());
      std::vector<uint32_t> lens(count, 16);
      std::vector<uint8_t> out(64 * count);
      velquor::run_vm_batch(kernel(), rom.data(), uint32_t(rom.size()), salts.data(), lens.data(), count,
                            out.data(), interleave, code());
      for (uint32_t k = 0; k < count; ++k)
        EXPECT_EQ(to_hex(out.data() + 64 * k, 64), expected) << count << " in groups of " << interleave << ": " << k;
    }
  }
}

TEST_P(EveryKernel, SelfTestAnswerThroughTheBatch) {
  static const Bytes rom = [] {
    Bytes r(VELQUOR_ROM_SIZE);
    const std::string seed = "orvane-tallis-epoch-seed-0001";
    velquor_build_rom(reinterpret_cast<const uint8_t*>(seed.data()), uint32_t(seed.size()), r.data(),
                      uint32_t(r.size()));
    return r;
  }();
  Bytes salt = velquor_test::text("nonce-0");
  salt.resize(16, 0);
  std::vector<const uint8_t*> salts(kernel().lanes, salt.data());
  std::vector<uint32_t> lens(kernel().lanes, 16);
  std::vector<uint8_t> out(64 * kernel().lanes);
  expect_compiles(rom);
  velquor::run_vm_batch(kernel(), rom.data(), uint32_t(rom.size()), salts.data(), lens.data(), kernel().lanes,
                        out.data(), velquor::config::INTERLEAVE, code());
  for (uint32_t k = 0; k < kernel().lanes; ++k) {
    EXPECT_EQ(to_hex(out.data() + 64 * k, 64),
              "173ce4472f1a2f53e8f15f607f1ae5fa55ebc5379c7a8fe8967d115a2460f6e2"
              "53df946721b4c9ee25afc80fe13a7461cf0cddc234cf164ecea9567a90cd919e")
        << "machine " << k;
  }
}

// Random salts of random lengths (so also mixed lengths in one batch, and
// lengths past the 96 that count) on ROMs that are and are not powers of two.
TEST_P(EveryKernel, RandomSaltsAgreeWithTheSingleMachine) {
  std::mt19937 rng(7);
  for (uint32_t rom_len : {64u, 5000u, 65536u, 1000003u, VELQUOR_ROM_SIZE}) {
    const Bytes& rom = rom_of(rom_len);
    expect_compiles(rom);
    for (int round = 0; round < 8; ++round) {
      const uint32_t interleave = 1u << (round % 4);  // every lock-step width
      const uint32_t count = 1 + rng() % kernel().lanes;
      const bool same_len = round % 2 == 0;
      std::vector<Bytes> salts(count);
      const uint32_t shared_len = same_len ? (round == 0 ? 32 : rng() % 120) : 0;
      for (Bytes& s : salts) {
        s.resize(same_len ? shared_len : rng() % 120);
        for (uint8_t& b : s) b = uint8_t(rng());
      }
      std::vector<const uint8_t*> ptrs;
      std::vector<uint32_t> lens;
      for (const Bytes& s : salts) {
        ptrs.push_back(s.data());
        lens.push_back(uint32_t(s.size()));
      }
      std::vector<uint8_t> out(64 * count);
      velquor::run_vm_batch(kernel(), rom.data(), rom_len, ptrs.data(), lens.data(), count, out.data(),
                            interleave, code());
      for (uint32_t k = 0; k < count; ++k) {
        EXPECT_EQ(to_hex(out.data() + 64 * k, 64), single(rom, salts[k]))
            << "ROM " << rom_len << ", batch of " << count << " in groups of " << interleave << ", machine " << k
            << ", salt " << salts[k].size();
      }
    }
  }
}

// The public batch: the same digests as velquor_hash_payload, in order, for
// batches of every size up to VELQUOR_MAX_LANES (more than one kernel batch on
// a 4-lane kernel), interpreted and compiled.
TEST(PayloadBatch, MatchesSinglePayloadHashes) {
  const Bytes& rom = rom_of(VELQUOR_ROM_SIZE);
  std::vector<std::string> texts;
  for (int n = 0; n < int(VELQUOR_MAX_LANES); ++n) {
    texts.push_back("{\"index\":" + std::to_string(1000 + n) + ",\"nonce\":" + std::to_string(n * 7919) + "}");
  }
  texts[3].clear();  // an empty payload is allowed
  // VELQUOR_COMPILED=no (some runs set it) leaves the compiled entry
  // interpreting, with the same digests.
  const char* compiled_setting = std::getenv("VELQUOR_COMPILED");
  const bool turned_off = compiled_setting != nullptr && std::string(compiled_setting) == "no";
  for (const velquor_code* code : public_codes()) {
    if (code != nullptr && !turned_off) {
      ASSERT_EQ(velquor_compiled_in_use(code), 1) << "the compiled entry must compile";
    }
    for (uint32_t count = 0; count <= VELQUOR_MAX_LANES; ++count) {
      std::vector<const uint8_t*> ptrs;
      std::vector<uint32_t> lens;
      for (uint32_t k = 0; k < count; ++k) {
        ptrs.push_back(reinterpret_cast<const uint8_t*>(texts[k].data()));
        lens.push_back(uint32_t(texts[k].size()));
      }
      std::vector<uint8_t> out(64 * count + 64, 0xa5);
      payload_batch(code, ptrs.data(), lens.data(), count, rom, out.data());
      for (uint32_t k = 0; k < count; ++k) {
        uint8_t expected[64];
        velquor_hash_payload(ptrs[k], lens[k], rom.data(), uint32_t(rom.size()), expected);
        EXPECT_EQ(to_hex(out.data() + 64 * k, 64), to_hex(expected, 64))
            << (code ? "compiled " : "") << count << "/" << k;
      }
      for (uint32_t b = 64 * count; b < out.size(); ++b) ASSERT_EQ(out[b], 0xa5) << "wrote past the batch";
    }
  }
}

// Payloads of one length are digested in the lanes, whatever that length:
// empty, one block, just past one block, and a few blocks.
TEST(PayloadBatch, EquallyLongPayloadsMatchSinglePayloadHashes) {
  const Bytes& rom = rom_of(65536);
  for (const velquor_code* code : public_codes()) {
    for (uint32_t len : {0u, 128u, 129u, 500u}) {
      std::vector<Bytes> texts(VELQUOR_MAX_LANES, Bytes(len));
      std::vector<const uint8_t*> ptrs;
      std::vector<uint32_t> lens;
      for (uint32_t k = 0; k < VELQUOR_MAX_LANES; ++k) {
        for (uint32_t i = 0; i < len; ++i) texts[k][i] = uint8_t('a' + (i * 7 + k) % 26);
        ptrs.push_back(texts[k].data());
        lens.push_back(len);
      }
      std::vector<uint8_t> out(64 * VELQUOR_MAX_LANES);
      payload_batch(code, ptrs.data(), lens.data(), VELQUOR_MAX_LANES, rom, out.data());
      for (uint32_t k = 0; k < VELQUOR_MAX_LANES; ++k) {
        uint8_t expected[64];
        velquor_hash_payload(ptrs[k], len, rom.data(), uint32_t(rom.size()), expected);
        EXPECT_EQ(to_hex(out.data() + 64 * k, 64), to_hex(expected, 64))
            << (code ? "compiled, " : "") << "length " << len << ", payload " << k;
      }
    }
  }
}

TEST(PayloadBatch, RefusedRomLengthsFillEveryOutputWithOnes) {
  const Bytes& rom = rom_of(65536);
  const uint8_t payload[1] = {'x'};
  const uint8_t* ptrs[3] = {payload, payload, payload};
  const uint32_t lens[3] = {1, 1, 1};
  for (uint32_t rom_len : {0u, 63u, 0x80000001u}) {
    std::vector<uint8_t> out(64 * 3 + 1, 0);
    velquor_hash_payload_batch(ptrs, lens, 3, rom.data(), rom_len, out.data());
    for (uint32_t b = 0; b < 64 * 3; ++b) ASSERT_EQ(out[b], 0xff) << rom_len;
    EXPECT_EQ(out[64 * 3], 0);
  }
}

TEST(PayloadBatch, ReportsTheKernelInUse) {
  const std::string path = velquor_simd_path();
  EXPECT_TRUE(path == "scalar" || path == "avx2" || path == "avx512") << path;
  // A streamed group's kernel batches a call where they run as one.
  const uint32_t kernel_lanes = velquor::lane_kernel().lanes;
  EXPECT_EQ(velquor_batch_lanes(),
            velquor::streams_possible(velquor::lane_kernel()) ? velquor::jit::STREAMED_GROUP : kernel_lanes);
  EXPECT_EQ(velquor::streams_possible(velquor::lane_kernel()), path == "avx512" && velquor_code_size() > 0);
  EXPECT_GE(velquor_batch_lanes(), 1u);
  EXPECT_LE(velquor_batch_lanes(), VELQUOR_MAX_LANES);
}

// A batch of `count` random 32-byte salts, compiled or interpreted, against
// the single machine, in compiled groups of at most `group` machines (0: the
// widest this CPU runs).
void expect_random_groups(const LaneKernel& kernel, const Bytes& rom, uint32_t count, uint32_t group,
                          std::mt19937& rng, const velquor::CodeBuffer* code) {
  std::vector<Bytes> salts(count, Bytes(32));
  std::vector<const uint8_t*> ptrs;
  for (Bytes& s : salts) {
    for (uint8_t& b : s) b = uint8_t(rng());
    ptrs.push_back(s.data());
  }
  const std::vector<uint32_t> lens(count, 32);
  std::vector<uint8_t> out(64 * count);
  velquor::run_vm_batch(kernel, rom.data(), uint32_t(rom.size()), ptrs.data(), lens.data(), count, out.data(), 1,
                        code, group);
  for (uint32_t k = 0; k < count; ++k) {
    EXPECT_EQ(to_hex(out.data() + 64 * k, 64), single(rom, salts[k]))
        << kernel.name << ", " << count << " machines in groups of " << group << ", machine " << k;
  }
}

void expect_random_batch(const LaneKernel& kernel, const Bytes& rom, uint32_t count, std::mt19937& rng,
                         const velquor::CodeBuffer* code) {
  expect_random_groups(kernel, rom, count, 0, rng, code);
}

// The code the compiler emits for each operation against the operation table,
// on the values where an operation has a special case and at random.
TEST(CompiledMachine, EveryOperationMatchesTheTable) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  const uint64_t edges[] = {0, 1, 2, 3, 63, 64, 65, 0xffffffff, 0x100000000, uint64_t(1) << 63,
                            (uint64_t(1) << 63) - 1, ~uint64_t(0), ~uint64_t(0) - 1, 0xfffffffe00000001,
                            0xdeadbeefcafebabe, 0xbaadf00d};
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t a : edges) {
    for (uint64_t b : edges) pairs.emplace_back(a, b);
  }
  std::mt19937_64 rng(5);
  for (int n = 0; n < 4000; ++n) pairs.emplace_back(rng() >> (n % 64), rng() >> ((n / 64) % 64));
  for (uint32_t op = 0; op < 16; ++op) {
    for (auto [a, b] : pairs) {
      ASSERT_EQ(velquor::jit::run_compiled_operation(*code, op, a, b), velquor::vm_operation(op, a, b))
          << "operation " << op << " on " << a << ", " << b;
    }
  }
  if (!velquor::machine_runs(SimdPath::avx2)) return;
  for (auto [a, b] : pairs) {
    ASSERT_EQ(velquor::jit::run_compiled_operation(*code, velquor::jit::SQRT_FOR_YMM, a, b),
              velquor::vm_operation(6, a, b))
        << "the square root kept in 32-byte registers, on " << a << ", " << b;
  }
}

TEST(CompiledMachine, CodeFitsTheRoomReservedForIt) {
  if (!VELQUOR_JIT) GTEST_SKIP() << "this build has no compiler";
  EXPECT_LE(velquor::jit::longest_instruction(), velquor::jit::INSTRUCTION_CODE);
  EXPECT_LE(velquor::jit::longest_shared_routine(), velquor::jit::SHARED_ROUTINE);
  EXPECT_LE(velquor::jit::longest_frame(), velquor::jit::FRAME_CODE);
  EXPECT_TRUE(velquor::jit::templates_fit()) << "a template is longer than the bytes its copy takes";
}

// Many programs, so that every operation, flag combination and near
// prefetch turns up in every machine slot of a group many times: 600 full
// batches of random salts on a ROM that fits the cache.
TEST(CompiledMachine, ManyRandomBatchesAgreeWithTheSingleMachine) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  const Bytes& rom = rom_of(65536);
  const LaneKernel& kernel = velquor::lane_kernel();
  std::mt19937 rng(21);
  for (int batch = 0; batch < 600 && !HasFailure(); ++batch) {
    expect_random_batch(kernel, rom, kernel.lanes, rng, code);
  }
}

// One buffer serves groups of every size in any order (its routines depend on
// the group size and are rewritten when it changes), also after other code
// was written into it.
TEST(CompiledMachine, GroupSizesMayChangeInOneBuffer) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  const Bytes& rom = rom_of(65536);
  const LaneKernel& kernel = *velquor::lane_kernel_for(SimdPath::scalar);
  std::mt19937 rng(3);
  int round = 0;
  for (uint32_t count : {4u, 3u, 4u, 1u, 2u, 4u, 1u}) {
    if (round++ == 3) velquor::jit::run_compiled_operation(*code, 13, 1, 2);
    expect_random_batch(kernel, rom, count, rng, code);
  }
}


// An 8-lane kernel's batch: one group of up to eight machines where the CPU
// runs AVX2 (X in 32-byte registers) or AVX-512 (X in 64-byte registers with
// the AVX-512 kernel), compiled beside the chain, or two groups of at most
// four (compiled after it); both, in one buffer whose routines change with
// the group size, on the miner's ROM and on one that fits the cache. Every
// 8-lane kernel this CPU runs: the AVX2 one keeps X in 32-byte registers even
// where the CPU runs AVX-512.
TEST(CompiledMachine, EightMachinesRunAsOneGroupOrTwo) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  std::vector<const LaneKernel*> kernels;
  for (SimdPath path : {SimdPath::avx512, SimdPath::avx2}) {
    const LaneKernel* kernel = velquor::lane_kernel_for(path);
    if (kernel != nullptr && kernel->lanes == 8) kernels.push_back(kernel);
  }
#if defined(VELQUOR_TEST_LANE_HALVES)
  if (velquor::lane_kernel_for(SimdPath::avx512) == nullptr && velquor::lane_kernel_for(SimdPath::avx2) != nullptr) {
    kernels.push_back(&velquor::AVX2_HALVES_KERNEL);
  }
#endif
  if (kernels.empty()) GTEST_SKIP() << "this machine or build cannot run an 8-lane kernel";
  const bool wide = velquor::machine_runs(SimdPath::avx512) || velquor::machine_runs(SimdPath::avx2);
  EXPECT_EQ(velquor::jit::max_group(), wide ? 8u : 4u);
  std::mt19937 rng(8);
  for (const LaneKernel* kernel : kernels) {
    for (uint32_t rom_len : {uint32_t(VELQUOR_ROM_SIZE), 65536u}) {
      const Bytes& rom = rom_of(rom_len);
      for (uint32_t count : {8u, 7u, 5u}) {
        for (uint32_t group : {0u, 4u, 0u}) expect_random_groups(*kernel, rom, count, group, rng, code);
      }
    }
  }
}

// Where the CPU runs AVX-512, four batches of the AVX-512 kernel run as one
// streamed group of 32 machines (four streams, each compiled beside its own
// chain, their rows joined by jumps): against the single machine on the
// miner's ROM, on one that fits the cache and on the smallest, many times
// over so that every machine slot meets every template, and with groups of
// other sizes using the same buffer in between.
TEST(CompiledMachine, FourBatchesRunAsOneStreamedGroup) {
  const velquor::CodeBuffer* code = test_code();
  const LaneKernel* kernel = velquor::lane_kernel_for(SimdPath::avx512);
  if (code == nullptr || kernel == nullptr) GTEST_SKIP() << "this machine or build cannot run AVX-512 compiled";
  ASSERT_TRUE(velquor::streams_possible(*kernel));
  EXPECT_FALSE(velquor::streams_possible(*velquor::lane_kernel_for(SimdPath::scalar)));
  if (const LaneKernel* avx2 = velquor::lane_kernel_for(SimdPath::avx2)) {
    EXPECT_FALSE(velquor::streams_possible(*avx2)) << "X of a streamed group's machines needs the zmm registers";
  }
  std::mt19937 rng(16);
  auto expect_streamed = [&](const Bytes& rom) {
    std::vector<Bytes> salts(velquor::jit::STREAMED_GROUP, Bytes(32));
    std::vector<const uint8_t*> ptrs;
    for (Bytes& salt : salts) {
      for (uint8_t& b : salt) b = uint8_t(rng());
      ptrs.push_back(salt.data());
    }
    const std::vector<uint32_t> lens(salts.size(), 32);
    ASSERT_TRUE(velquor::runs_streamed(*kernel, rom.data(), uint32_t(rom.size()), code));
    std::vector<uint8_t> out(64 * salts.size());
    velquor::run_vm_streamed_batch(*kernel, rom.data(), uint32_t(rom.size()), ptrs.data(), lens.data(), out.data(),
                                   code);
    for (uint32_t k = 0; k < salts.size(); ++k) {
      EXPECT_EQ(to_hex(out.data() + 64 * k, 64), single(rom, salts[k])) << rom.size() << "-byte ROM, machine " << k;
    }
  };
  for (uint32_t rom_len : {uint32_t(VELQUOR_ROM_SIZE), 64u}) expect_streamed(rom_of(rom_len));
  const Bytes& small = rom_of(65536);
  for (int batch = 0; batch < 150 && !HasFailure(); ++batch) {
    expect_streamed(small);
    if (batch % 50 == 0) {
      expect_random_groups(*kernel, small, 8, 0, rng, code);
      expect_random_groups(*kernel, small, 3, 0, rng, code);
    }
  }
}

#if !defined(_WIN32)
// Which instruction set an instruction needs, from its bytes as objdump
// prints them: after the legacy prefixes and REX, C4/C5 open a VEX
// instruction (AVX) and 62 an EVEX one (AVX-512); in 64-bit code those
// bytes mean nothing else.
enum class Isa { base, vex, evex };
Isa isa_of(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string b;
  while (in >> b) {
    const unsigned v = unsigned(std::stoul(b, nullptr, 16));
    const bool prefix = v == 0x66 || v == 0xf2 || v == 0xf3 || v == 0xf0 || v == 0x2e || v == 0x3e || v == 0x26 ||
                        v == 0x36 || v == 0x64 || v == 0x65 || (v >= 0x40 && v <= 0x4f);
    if (prefix) continue;
    return v == 0x62 ? Isa::evex : (v == 0xc4 || v == 0xc5) ? Isa::vex : Isa::base;
  }
  return Isa::base;
}

// The instructions of code.write[from, to) as objdump decodes them (runs of
// zeros it leaves out); a line per instruction: its bytes, a tab, its text.
std::vector<std::pair<std::string, std::string>> disassemble(const velquor::CodeBuffer& code, uint32_t from,
                                                             uint32_t to) {
  const std::string path = ::testing::TempDir() + "velquor-code-" + std::to_string(from) + ".bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(code.write) + from, std::streamsize(to - from));
  }
  const std::string command = "objdump -D -b binary -m i386:x86-64 '" + path + "' 2>&1";
  std::vector<std::pair<std::string, std::string>> lines;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "  2c0:\t62 f1 fe 48 6f 87 40 \tvmovdqu64 ...": continuation lines of
    // long instructions have bytes only.
    const std::string text(line);
    const size_t first = text.find(":\t");
    if (first == std::string::npos) continue;
    const size_t second = text.find('\t', first + 2);
    if (second == std::string::npos) continue;
    lines.emplace_back(text.substr(first + 2, second - first - 2), text.substr(second + 1));
  }
  pclose(p);
  std::remove(path.c_str());
  return lines;
}

// The code of a group runs on every CPU that runs that group: groups of up to
// four machines on any x86-64 CPU (SSE2, nothing later), the 8-machine group
// of the AVX2 kernel on CPUs without AVX-512. An instruction from a later set
// would be a fault this host cannot show (it runs them all), and on the CPUs
// it would reach, the admission check itself would stop on it. So the code a
// batch leaves in a fresh buffer (the routines and the last pass) is decoded
// and every instruction's set checked.
TEST(CompiledMachine, CodeUsesOnlyTheInstructionsOfItsGroupsCpus) {
  if (std::system("command -v objdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "objdump (binutils) not installed";
  struct Case {
    SimdPath path;
    uint32_t group;
    Isa most;
    const char* what;
  };
  const Case cases[] = {
      {SimdPath::scalar, 4, Isa::base, "portable kernel, a group of four"},
      {SimdPath::avx2, 4, Isa::base, "AVX2 kernel, groups of four"},
      {SimdPath::avx2, 0, Isa::vex, "AVX2 kernel, one group of eight"},
      {SimdPath::avx512, 4, Isa::base, "AVX-512 kernel, groups of four"},
  };
  const Bytes& rom = rom_of(65536);
  std::mt19937 rng(12);
  bool ran = false;
  for (const Case& c : cases) {
    const LaneKernel* kernel = velquor::lane_kernel_for(c.path);
    const CodeMemory memory;  // fresh: zeros past what this batch writes
    if (kernel == nullptr || memory.code() == nullptr) continue;
    ran = true;
    expect_random_groups(*kernel, rom, kernel->lanes, c.group, rng, memory.code());
    // The routines sit in slots after the tag's 64 bytes, the pass after them.
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    for (uint32_t s = 0; s < velquor::jit::SHARED; ++s) {
      const uint32_t at = 64 + s * velquor::jit::SHARED_ROUTINE;
      regions.emplace_back(at, at + velquor::jit::SHARED_ROUTINE);
    }
    regions.emplace_back(64 + velquor::jit::SHARED * velquor::jit::SHARED_ROUTINE, uint32_t(velquor::jit::CODE_SIZE));
    size_t decoded = 0;
    for (uint32_t r = 0; r < regions.size(); ++r) {
      // Every group may call the shared routines but the square root's form
      // for X in 32-byte registers, which only such a group calls.
      const bool pass = r == velquor::jit::SHARED;
      const Isa most = pass ? c.most : r == velquor::jit::CALLED_SHARED_YMM ? Isa::vex : Isa::base;
      for (const auto& [bytes, text] : disassemble(*memory.code(), regions[r].first, regions[r].second)) {
        // The pass ends at its exit's return (a routine at its own, where
        // the padding's zeros follow); a longer earlier pass's code may still
        // stand after it, never run.
        if (pass && text.rfind("ret", 0) == 0) break;
        ++decoded;
        EXPECT_EQ(text.find("(bad)"), std::string::npos) << c.what << ": undecodable bytes " << bytes;
        EXPECT_LE(int(isa_of(bytes)), int(most)) << c.what << (pass ? ", the pass: " : ", a routine: ") << bytes
                                                  << " " << text;
      }
    }
    EXPECT_GT(decoded, 10000u) << c.what << ": objdump decoded too little to judge";
  }
  if (!ran) GTEST_SKIP() << "this machine or build cannot run compiled programs";
}
#endif

// The admission check of compiled code catches code that the lane kernels'
// own check cannot: a kernel whose bytes are right but whose compiling entry
// leaves compiled instructions wrong (here: every read of one machine takes
// the next word of its line, the read counter shifted before compiling).
// Refused
// wherever such a batch is compiled beside its chain: a group of four, and a
// group of eight where the CPU runs AVX-512.
// FAULTY: 0 none, 1 in every compile beside the chain, 2 only in a streamed
// group's streams after the first.
template <uint32_t LANES, int FAULTY>
void expand_compiling_then(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len,
                           velquor::jit::CompileJob& job) {
  for (uint32_t lane = 0; lane < LANES; ++lane) velquor::expand(in[lane], in_len, out[lane], out_len);
  job.wrote(out_len);
  const bool faulty = (FAULTY == 1 || (FAULTY == 2 && job.stream > 1)) && job.programs != nullptr && job.count > 0;
  if (faulty) ++job.reads[job.count - 1];
  job.finish();
  if (faulty) --job.reads[job.count - 1];
}
template <uint32_t LANES>
void portable_expand(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len) {
  for (uint32_t lane = 0; lane < LANES; ++lane) velquor::expand(in[lane], in_len, out[lane], out_len);
}
template <uint32_t LANES>
void portable_digest(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t digest_len) {
  for (uint32_t lane = 0; lane < LANES; ++lane) velquor::blake2b(in[lane], in_len, out[lane], digest_len);
}
template <uint32_t LANES, int FAULTY>
constexpr LaneKernel kernel_compiling_then(const char* name, SimdPath path = SimdPath::scalar) {
  return {path, name, LANES, portable_expand<LANES>, portable_digest<LANES>, expand_compiling_then<LANES, FAULTY>};
}

TEST(CompiledAdmission, RefusesCodeTheInterpreterDisagreesWith) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  EXPECT_TRUE(velquor::compiled_code_agrees(velquor::SCALAR_KERNEL, *code));
  EXPECT_TRUE(velquor::compiled_code_agrees(velquor::lane_kernel(), *code));
  EXPECT_TRUE(velquor::compiled_code_agrees(kernel_compiling_then<4, 0>("right, 4 lanes"), *code));
  EXPECT_TRUE(velquor::compiled_code_agrees(kernel_compiling_then<8, 0>("right, 8 lanes"), *code));
  const LaneKernel four = kernel_compiling_then<4, 1>("a wrong word, 4 lanes");
  const LaneKernel eight = kernel_compiling_then<8, 1>("a wrong word, 8 lanes");
  EXPECT_TRUE(velquor::lane_kernel_agrees(four)) << "its bytes are right; only compiled code shows the fault";
  EXPECT_FALSE(velquor::compiled_code_agrees(four, *code));
  if (velquor::jit::max_group() >= 8) {
    EXPECT_FALSE(velquor::compiled_code_agrees(eight, *code));
  } else {
    // Two groups of four, compiled after the chain: the faulty entry never runs.
    EXPECT_TRUE(velquor::compiled_code_agrees(eight, *code));
  }
  // Labelled as the AVX-512 kernel, an 8-lane kernel's batches form streamed
  // groups; one whose fault shows only in the streams after the first passes
  // the batch of eight, and the streamed group's own check refuses it.
  if (velquor::machine_runs(SimdPath::avx512)) {
    const LaneKernel right = kernel_compiling_then<8, 0>("right, streamed", SimdPath::avx512);
    const LaneKernel wrong = kernel_compiling_then<8, 2>("a wrong word in a later stream", SimdPath::avx512);
    ASSERT_TRUE(velquor::streams_possible(wrong));
    EXPECT_TRUE(velquor::compiled_code_agrees(right, *code));
    EXPECT_FALSE(velquor::compiled_code_agrees(wrong, *code));
  }
}

// What the compiler cannot run is interpreted, with the same result.
TEST(CompiledMachine, RefusesWhatItCannotRunAndInterpretsIt) {
  const velquor::CodeBuffer* code = test_code();
  if (code == nullptr) GTEST_SKIP() << "this machine or build cannot run compiled programs";
  const Bytes& rom = rom_of(65536 + 64);
  const uint8_t* aligned = rom.data() + (16 - reinterpret_cast<uintptr_t>(rom.data()) % 16) % 16;
  const velquor::CodeBuffer small{code->write, code->run, velquor::jit::CODE_SIZE - 1};
  EXPECT_TRUE(velquor::jit::can_compile(aligned, 65536, *code));
  EXPECT_FALSE(velquor::jit::can_compile(aligned, 5000, *code)) << "not a power of two";
  EXPECT_FALSE(velquor::jit::can_compile(aligned + 8, 65536, *code)) << "not on 16 bytes";
  EXPECT_FALSE(velquor::jit::can_compile(aligned, 65536, small)) << "buffer too small";
  EXPECT_FALSE(velquor::jit::can_compile(aligned, 65536, velquor::CodeBuffer{})) << "no buffer";
  const Bytes salt = velquor_test::pattern(32, 9);
  const uint8_t* ptrs[1] = {salt.data()};
  const uint32_t lens[1] = {32};
  for (uint32_t offset : {8u, 0u}) {
    const uint8_t* at = aligned + offset;
    uint8_t out[64], expected[64];
    velquor::run_vm_batch(*velquor::lane_kernel_for(SimdPath::scalar), at, 65536, ptrs, lens, 1, out, 1, code);
    velquor::run_vm(at, 65536, salt.data(), 32, expected);
    EXPECT_EQ(to_hex(out, 64), to_hex(expected, 64)) << offset;
  }
}

// The batch's branch-free square root against the bitwise one, where a root
// computed in floating point could go wrong: next to every square, at the top
// of the range, and at random.
TEST(BatchOperations, BranchFreeSquareRootIsExact) {
  std::vector<uint64_t> values = {0, 1, 2, 3, 4, ~uint64_t(0), ~uint64_t(0) - 1, uint64_t(1) << 63,
                                  (uint64_t(1) << 63) - 1, (uint64_t(1) << 63) + 1};
  for (uint64_t r : {uint64_t(2), uint64_t(3), uint64_t(1) << 26, uint64_t(94906265), uint64_t(94906267),
                     uint64_t(1) << 31, uint64_t(3037000499), uint64_t(3037000500), uint64_t(0xfffffffe),
                     uint64_t(0xffffffff)}) {
    for (uint64_t d : {uint64_t(0), uint64_t(1), uint64_t(2)}) {
      values.push_back(r * r - d);
      values.push_back(r * r + d);
    }
  }
  for (uint64_t r = 1; r < 100000; r += 37) values.push_back(r * r - 1);
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200000; ++n) values.push_back(rng() >> (n % 64));
  for (uint64_t v : values) ASSERT_EQ(velquor::isqrt64_fast(v), velquor::isqrt64(v)) << v;
}

}  // namespace
