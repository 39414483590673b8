// The static-buffer interface, natively: the same results as the entry points,
// and lengths beyond the buffers refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hash/velquor.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

// Drives the wasm_ functions, which take only lengths and work on fixed buffers reached through
// get_rom_ptr, get_salt_ptr and get_out_ptr. The tests fill the salt buffer, make a call, and
// compare the ROM or output buffer with the pointer-taking functions or with the OpenSSL chain.
// The buffers keep their contents between calls, so each test builds its own ROM first and copies
// what it wants to compare later.
constexpr uint32_t ROM_BYTES = 33554432;
constexpr uint32_t SALT_BYTES = 1024;

Digest out_buffer() {
  Digest d;
  std::memcpy(d.data(), get_out_ptr(), 64);
  return d;
}

// Seeds, salts and payloads all go through this one buffer. Nothing here checks the size, so
// callers stay within SALT_BYTES, and bytes past b.size() keep their old contents.
void put_salt(const Bytes& b) { std::memcpy(get_salt_ptr(), b.data(), b.size()); }

bool all_ones(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0xff; });
}

TEST(StaticBuffers, HashesMatchTheEntryPointsAndLeaveTheirInputsAlone) {
  const Bytes seed = text("static seed");
  // With 5000 bytes some line addresses fall past the ROM's end; 65536 is a power of two, so none
  // do.
  for (uint32_t rom_len : {5000u, 65536u}) {
    put_salt(seed);
    wasm_build_rom(uint32_t(seed.size()), rom_len);
    Bytes rom(get_rom_ptr(), get_rom_ptr() + rom_len);
    ASSERT_EQ(rom, reference_expand(seed, rom_len));

    const Bytes input = pattern(SALT_BYTES, 1);
    put_salt(input);
    for (uint32_t n : {0u, 32u, 96u, 1024u}) {
      Digest expected;
      velquor_hash_payload(input.data(), n, rom.data(), rom_len, expected.data());
      wasm_hash_payload(n, rom_len);
      EXPECT_EQ(out_buffer(), expected) << "payload " << n << " rom " << rom_len;

      velquor_hash(rom.data(), rom_len, input.data(), n, expected.data());
      // wasm_hash takes the ROM length first, while wasm_hash_payload takes it second; both are
      // uint32_t, so the compiler cannot catch a swap.
      wasm_hash(rom_len, n);
      EXPECT_EQ(out_buffer(), expected) << "salt " << n << " rom " << rom_len;
    }
    EXPECT_TRUE(std::equal(input.begin(), input.end(), get_salt_ptr())) << "g_salt changed";
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), get_rom_ptr())) << "g_rom changed";

    wasm_hash(rom_len, 97);
    const Digest from_97 = out_buffer();
    wasm_hash(rom_len, 96);
    EXPECT_EQ(from_97, out_buffer());
  }
}

TEST(StaticBuffers, ShorterRomBuildWritesOnlyItsPrefix) {
  const Bytes long_seed = text("long"), short_seed = text("short");
  put_salt(long_seed);
  wasm_build_rom(4, 65536);
  put_salt(short_seed);
  wasm_build_rom(5, 5000);
  const Bytes rom(get_rom_ptr(), get_rom_ptr() + 65536);
  const Bytes long_rom = reference_expand(long_seed, 65536);
  EXPECT_TRUE(std::equal(rom.begin(), rom.begin() + 5000, reference_expand(short_seed, 5000).begin()));
  EXPECT_TRUE(std::equal(rom.begin() + 5000, rom.end(), long_rom.begin() + 5000));
}

TEST(StaticBuffers, LengthsBeyondTheBuffersAreRefused) {
  const Bytes seed = text("refusal seed");
  put_salt(seed);
  wasm_build_rom(uint32_t(seed.size()), 65536);
  const Bytes rom(get_rom_ptr(), get_rom_ptr() + 65536);

  // Seeds over 256 bytes, and ROMs under 64 or over 33,554,432 bytes: nothing written.
  put_salt(pattern(300));
  // The pairs sit just outside a limit or far beyond it. A length of 1024 fits the salt buffer but
  // not the seed limit, and 0xffffffff would wrap to 0 if one were added to it in 32 bits.
  for (auto [seed_len, rom_len] : {std::pair{257u, 65536u},
                                   {1024u, 65536u},
                                   {0xffffffffu, 65536u},
                                   {4u, 63u},
                                   {4u, ROM_BYTES + 1},
                                   {4u, 0xffffffffu}}) {
    wasm_build_rom(seed_len, rom_len);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), get_rom_ptr())) << seed_len << ", " << rom_len;
  }
  // A seed of 256 bytes is still accepted.
  wasm_build_rom(256, 64);
  // A pattern byte depends only on its index, so the first 256 of the 300 bytes in the buffer
  // equal pattern(256).
  EXPECT_TRUE(std::equal(get_rom_ptr(), get_rom_ptr() + 64, reference_expand(pattern(256), 64).begin()));

  // Salts or payloads over 1,024 bytes, or a bad ROM length: g_out all ones.
  for (auto [len, rom_len] :
       {std::pair{1025u, 65536u}, {0xffffffffu, 65536u}, {16u, 63u}, {16u, ROM_BYTES + 1}, {16u, 0u}}) {
    // Cleared before each call, or the ones left by the previous refusal would let a call that
    // wrote nothing pass.
    std::memset(get_out_ptr(), 0, 64);
    wasm_hash(rom_len, len);
    EXPECT_TRUE(all_ones(out_buffer())) << "wasm_hash " << rom_len << ", " << len;
    std::memset(get_out_ptr(), 0, 64);
    wasm_hash_payload(len, rom_len);
    EXPECT_TRUE(all_ones(out_buffer())) << "wasm_hash_payload " << len << ", " << rom_len;
  }
}

}  // namespace
