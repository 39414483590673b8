// expand and the ROM builder against a chain built on OpenSSL's BLAKE2b.
#include "hash/expand.h"

#include <gtest/gtest.h>

#include "hash/velquor.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

constexpr uint8_t CANARY = 0xa5;

// Runs expand into a buffer with canaries on both sides and checks them.
Bytes expand_guarded(const Bytes& in, uint32_t m) {
  Bytes buf(m + 64, CANARY);
  velquor::expand(in.empty() ? nullptr : in.data(), uint32_t(in.size()), buf.data() + 32, m);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(buf[i], CANARY) << "wrote before the output";
  for (size_t i = 32 + m; i < buf.size(); ++i) EXPECT_EQ(buf[i], CANARY) << "wrote past byte " << m - 1;
  return Bytes(buf.begin() + 32, buf.begin() + 32 + m);
}

TEST(Expand, AgreesWithReferenceChainForInputAndOutputLengths) {
  // Input lengths include the empty input and ones past the 256 bytes any caller
  // passes (those are hashed where they lie); output lengths cross link edges.
  for (uint32_t n : {0u, 1u, 32u, 33u, 64u, 96u, 256u, 257u, 1000u}) {
    const Bytes in = pattern(n, uint8_t(n));
    for (uint32_t m : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 264u, 6144u}) {
      EXPECT_EQ(to_hex(expand_guarded(in, m)), to_hex(reference_expand(in, m))) << "n=" << n << " m=" << m;
    }
  }
}

TEST(Expand, OutputIsTheFirstHalvesOfTheChainedDigests) {
  const Bytes in = text("velquor");
  const Digest h1 = openssl_b512(in);
  const Digest h2 = openssl_b512(h1.data(), 64);
  const Bytes out = expand_guarded(in, 64);
  EXPECT_EQ(to_hex(out), to_hex(h1.data(), 32) + to_hex(h2.data(), 32));
  EXPECT_NE(to_hex(out), to_hex(h1)) << "64 bytes of H1 instead of two first halves";

  // 33 bytes: all of H1's first half and one byte of H2's.
  EXPECT_EQ(to_hex(expand_guarded(in, 33)), to_hex(h1.data(), 32) + to_hex(h2.data(), 1));
}

TEST(Expand, EmptyInputStartsFromTheDigestOfTheEmptyMessage) {
  EXPECT_EQ(to_hex(expand_guarded({}, 32)),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419");
}

TEST(BuildRom, IsTheExpansionOfTheSeed) {
  for (uint32_t len : {64u, 5000u, 65536u}) {
    for (uint32_t seed_len : {0u, 29u, 32u, 300u}) {
      const Bytes seed = pattern(seed_len, 3);
      Bytes rom(len + 16, CANARY);
      velquor_build_rom(seed.data(), seed_len, rom.data(), len);
      for (size_t i = len; i < rom.size(); ++i) ASSERT_EQ(rom[i], CANARY);
      rom.resize(len);
      EXPECT_EQ(rom, reference_expand(seed, len)) << "rom " << len << " seed " << seed_len;
    }
  }
}

}  // namespace
