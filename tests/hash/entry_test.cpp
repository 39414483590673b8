// The entry points: the payload hash and how out-of-range ROM lengths are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "hash/blake2b.h"
#include "hash/velquor.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

Bytes small_rom(uint32_t len) {
  Bytes rom(len);
  const Bytes seed = text("entry test rom");
  velquor_build_rom(seed.data(), uint32_t(seed.size()), rom.data(), len);
  return rom;
}

bool all_ones(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0xff; });
}

TEST(HashPayload, IsTheHashOfThePayloadsBlake2b256Digest) {
  const Bytes rom = small_rom(65536);
  for (size_t n : {0, 1, 31, 32, 33, 97, 128, 129, 1000}) {
    const Bytes payload = pattern(n, 5);
    Digest via_payload, via_salt;
    velquor_hash_payload(payload.data(), uint32_t(n), rom.data(), 65536, via_payload.data());
    uint8_t d[32];
    velquor::blake2b(payload.data(), uint32_t(n), d, 32);
    velquor_hash(rom.data(), 65536, d, 32, via_salt.data());
    EXPECT_EQ(via_payload, via_salt) << "payload length " << n;
  }
}

TEST(HashPayload, EmptyPayloadHashesTheDigestOfTheEmptyMessage) {
  const Bytes rom = small_rom(5000);
  // BLAKE2b-256 of the empty message (Python 3 hashlib).
  const Bytes empty_digest = from_hex("0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  Digest a, b;
  velquor_hash_payload(nullptr, 0, rom.data(), 5000, a.data());
  velquor_hash(rom.data(), 5000, empty_digest.data(), 32, b.data());
  EXPECT_EQ(a, b);
}

TEST(EntryPoints, RomLengthsOutsideSixtyFourToTwoToTheThirtyFirstAreRefused) {
  // Refused calls must not touch the ROM, so a small buffer stands in for every
  // length: AddressSanitizer reports any read or write past it.
  Bytes rom = small_rom(128);
  const Bytes before = rom;
  const Bytes salt = text("salt");
  for (uint32_t len : {0u, 1u, 63u, 0x80000001u, 0xffffffffu}) {
    Digest out{};
    velquor_hash(rom.data(), len, salt.data(), 4, out.data());
    EXPECT_TRUE(all_ones(out)) << "velquor_hash, ROM length " << len;
    out.fill(0);
    velquor_hash_payload(salt.data(), 4, rom.data(), len, out.data());
    EXPECT_TRUE(all_ones(out)) << "velquor_hash_payload, ROM length " << len;
    velquor_build_rom(salt.data(), 4, rom.data(), len);
    EXPECT_EQ(rom, before) << "velquor_build_rom wrote for ROM length " << len;
  }

  // The smallest accepted ROM is one line.
  Bytes one_line(64, 0);
  velquor_build_rom(salt.data(), 4, one_line.data(), 64);
  EXPECT_EQ(one_line, reference_expand(salt, 64));
  Digest out{};
  velquor_hash(one_line.data(), 64, salt.data(), 4, out.data());
  EXPECT_FALSE(all_ones(out));
}

}  // namespace
