#include "protocol/rom_seed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace {

// The "%02x" keeps a leading zero, so 0x03 becomes "03" and 32 bytes give 64 digits; buf has room
// for two digits and the terminating zero.
std::string hex(const std::array<unsigned char, 32>& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(RomSeedText, EpochAndCycle) {
  struct Case {
    int64_t index;
    int64_t cycle;
    const char* text;
  } cases[] = {
      {0, 1, "testnet:velquor-rom:0:1"},
      {44, 1, "testnet:velquor-rom:0:1"},
      {45, 1, "testnet:velquor-rom:1:1"},
      {89, 1, "testnet:velquor-rom:1:1"},
      {90, 1, "testnet:velquor-rom:2:1"},
      {1234, 1, "testnet:velquor-rom:27:1"},
      {45, 0, "testnet:velquor-rom:1:0"},
      {45, 2, "testnet:velquor-rom:1:2"},
      // Division truncates toward zero, and negative numbers keep their sign.
      {-1, 1, "testnet:velquor-rom:0:1"},
      {-44, 1, "testnet:velquor-rom:0:1"},
      {-45, 1, "testnet:velquor-rom:-1:1"},
      {-90, -3, "testnet:velquor-rom:-2:-3"},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
       "testnet:velquor-rom:204963823041217240:-9223372036854775808"},
      {std::numeric_limits<int64_t>::min(), 1, "testnet:velquor-rom:-204963823041217240:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(rom_seed_text(c.index, c.cycle), c.text) << c.index << " " << c.cycle;
}

TEST(RomSeedDigest, Sha256OfTheText) {
  // Expected digests from: printf '%s' TEXT | openssl dgst -sha256
  EXPECT_EQ(hex(rom_seed_digest("testnet:velquor-rom:27:1")),
            "03ed904494423c60f3db0ee6c2f81998ec66c77bfe6805f2b2ba67eb1769a6c0");
  EXPECT_EQ(hex(rom_seed_digest(rom_seed_text(0, 1))),
            "f981c6be8834c575eb78c63308b914b79adde6b38692ad619c278da46a2e3416");
  // -45 / 45 is -1, so the hashed text is "testnet:velquor-rom:-1:-3".
  EXPECT_EQ(hex(rom_seed_digest(rom_seed_text(-45, -3))),
            "bc542531dd8796f252bfc9dab3488c85c335ca1a102b2c5332472ad38275d557");
  EXPECT_EQ(hex(rom_seed_digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
