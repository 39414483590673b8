// The known answer: the self-test, and the same machine seen through the tracer.
// Each test here builds at least one full 32 MiB ROM (2^20 chained digests).
#include <gtest/gtest.h>

#include <memory>

#include "hash/velquor.h"
#include "hash/vm.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

constexpr uint32_t ROM_BYTES = 33554432;
const char* const SEED = "orvane-tallis-epoch-seed-0001";
const char* const EXPECTED =
    "173ce4472f1a2f53e8f15f607f1ae5fa55ebc5379c7a8fe8967d115a2460f6e2"
    "53df946721b4c9ee25afc80fe13a7461cf0cddc234cf164ecea9567a90cd919e";

TEST(SelfTest, PassesOnEveryCall) {
  EXPECT_EQ(velquor_selftest(), 1);
  EXPECT_EQ(velquor_selftest(), 1);
}

TEST(SelfTest, KnownAnswerThroughTheMachine) {
  auto rom = std::make_unique<uint8_t[]>(ROM_BYTES);
  velquor_build_rom(reinterpret_cast<const uint8_t*>(SEED), 29, rom.get(), ROM_BYTES);

  Bytes salt = text("nonce-0");
  salt.resize(16, 0);
  RecordingTracer tr;
  Digest out;
  velquor::run_vm_traced(rom.get(), ROM_BYTES, salt.data(), 16, out.data(), tr);
  EXPECT_EQ(to_hex(out), EXPECTED);
  EXPECT_EQ(tr.mask, 0x1ffffffu);
  EXPECT_EQ(tr.reads.size(), 524u);
  EXPECT_EQ(le32(tr.final_block.data() + 128), 524u);
  for (const auto& r : tr.reads) ASSERT_EQ(r.line, r.address) << "a power-of-two ROM never falls back";

  // The production machine agrees with the traced one.
  Digest plain;
  velquor_hash(rom.get(), ROM_BYTES, salt.data(), 16, plain.data());
  EXPECT_EQ(to_hex(plain), EXPECTED);

  // The salt is 16 bytes: the seven characters alone are another salt.
  velquor_hash(rom.get(), ROM_BYTES, salt.data(), 7, plain.data());
  EXPECT_NE(to_hex(plain), EXPECTED);
}

}  // namespace
