// The interleaved machine and the batch entry points against the single
// machine, on every lane kernel this machine runs: same bytes for every
// machine of a batch, whatever the batch's size, the salts' lengths or the ROM.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hash/lanes.h"
#include "hash/velquor.h"
#include "hash/vm.h"
#include "hash/vm_batch.h"
#include "hash/vm_ops.h"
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

}  // namespace

namespace velquor {
// Test names and failure messages name the path, not its bytes.
void PrintTo(SimdPath path, std::ostream* os);
}  // namespace velquor

namespace {

class EveryKernel : public ::testing::TestWithParam<SimdPath> {
 protected:
  const LaneKernel& kernel() {
    const LaneKernel* k = velquor::lane_kernel_for(GetParam());
    return *k;
  }
  void SetUp() override {
    if (velquor::lane_kernel_for(GetParam()) == nullptr) {
      GTEST_SKIP() << "this machine or build cannot run the " << name_of(GetParam()) << " path";
    }
  }
};

std::string path_name(const ::testing::TestParamInfo<SimdPath>& info) { return name_of(info.param); }

}  // namespace

void velquor::PrintTo(SimdPath path, std::ostream* os) { *os << name_of(path); }

namespace {

INSTANTIATE_TEST_SUITE_P(Paths, EveryKernel, ::testing::Values(SimdPath::scalar, SimdPath::avx2, SimdPath::avx512),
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
  for (uint32_t count = 1; count <= kernel().lanes; ++count) {
    for (uint32_t interleave : {1u, 2u, 4u, 8u}) {
      std::vector<const uint8_t*> salts(count, salt.data());
      std::vector<uint32_t> lens(count, 16);
      std::vector<uint8_t> out(64 * count);
      velquor::run_vm_batch(kernel(), rom.data(), uint32_t(rom.size()), salts.data(), lens.data(), count,
                            out.data(), interleave);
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
  velquor::run_vm_batch(kernel(), rom.data(), uint32_t(rom.size()), salts.data(), lens.data(), kernel().lanes,
                        out.data());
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
                            interleave);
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
// a 4-lane kernel).
TEST(PayloadBatch, MatchesSinglePayloadHashes) {
  const Bytes& rom = rom_of(VELQUOR_ROM_SIZE);
  std::vector<std::string> texts;
  for (int n = 0; n < int(VELQUOR_MAX_LANES); ++n) {
    texts.push_back("{\"index\":" + std::to_string(1000 + n) + ",\"nonce\":" + std::to_string(n * 7919) + "}");
  }
  texts[3].clear();  // an empty payload is allowed
  for (uint32_t count = 0; count <= VELQUOR_MAX_LANES; ++count) {
    std::vector<const uint8_t*> ptrs;
    std::vector<uint32_t> lens;
    for (uint32_t k = 0; k < count; ++k) {
      ptrs.push_back(reinterpret_cast<const uint8_t*>(texts[k].data()));
      lens.push_back(uint32_t(texts[k].size()));
    }
    std::vector<uint8_t> out(64 * count + 64, 0xa5);
    velquor_hash_payload_batch(ptrs.data(), lens.data(), count, rom.data(), uint32_t(rom.size()), out.data());
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t expected[64];
      velquor_hash_payload(ptrs[k], lens[k], rom.data(), uint32_t(rom.size()), expected);
      EXPECT_EQ(to_hex(out.data() + 64 * k, 64), to_hex(expected, 64)) << count << "/" << k;
    }
    for (uint32_t b = 64 * count; b < out.size(); ++b) ASSERT_EQ(out[b], 0xa5) << "wrote past the batch";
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
  EXPECT_EQ(velquor_batch_lanes(), velquor::lane_kernel().lanes);
  EXPECT_GE(velquor_batch_lanes(), 1u);
  EXPECT_LE(velquor_batch_lanes(), VELQUOR_MAX_LANES);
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
