/*
 * Tests the hex encoder, the derivation of an address from a 32-byte key and the check of an
 * address's syntax. The derivation is held against a known digest and then, with random keys,
 * against the syntax check; a table of near misses shows what that check must refuse.
 */
#include "wallet/address.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>

TEST(Hex, LowerCaseTwoDigitsPerByteFirstByteFirst) {
  // The small values would show a lost leading zero, 0x7f and 0x80 a mishandled sign bit, and 0xab
  // the letter case.
  const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "00017f80abff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

TEST(Address, ZeroKeyWorkedExample) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e2008971485.
  const unsigned char zero_key[32] = {};
  EXPECT_EQ(derive_address(zero_key), "VEL66687aadf862bd776c8fc18b8e9f8e2008971485");
}

TEST(Address, AnyKeyGivesAValidAddress) {
  for (int i = 0; i < 50; ++i) {
    unsigned char key[32];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    const std::string address = derive_address(key);
    // Three characters of prefix and 40 hex digits, which stand for 20 bytes.
    EXPECT_EQ(address.size(), 43u);
    EXPECT_TRUE(is_valid_address(address)) << address;
  }
}

TEST(Address, Syntax) {
  const std::string good = "VEL66687aadf862bd776c8fc18b8e9f8e2008971485";
  struct Case {
    // A std::string and not a C string, so that the case with a NUL inside keeps its full length.
    std::string text;
    bool valid;
    const char* why;
  };
  // Several bad cases keep the length at 43, such as 3 + 20 + 1 + 19 for the space inside, so
  // their content alone must get them refused.
  const Case cases[] = {
      {good, true, "derived from the zero key"},
      {"VEL" + std::string(40, '0'), true, "all zero digits"},
      {"VEL0123456789abcdef0123456789abcdef01234567", true, "every digit"},
      {"VEL66687AADF862BD776C8FC18B8E9F8E2008971485", false, "upper-case hex part"},
      {good.substr(0, 42), false, "42 characters"},
      {good + "0", false, "44 characters"},
      {"vel" + good.substr(3), false, "prefix in lower case"},
      {"VEX" + good.substr(3), false, "other prefix"},
      {"VEL" + good.substr(3, 39) + "g", false, "non-hex last character"},
      {"VELg" + good.substr(4), false, "non-hex first digit"},
      {"VEL" + good.substr(3, 20) + " " + good.substr(24), false, "space inside"},
      {"VEL" + good.substr(3, 20) + std::string(1, '\0') + good.substr(24), false, "NUL inside"},
      {"0x" + good.substr(3) + "0", false, "hex with another prefix, 43 characters"},
      {"", false, "empty"},
      {"VEL", false, "prefix only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_address(c.text), c.valid) << c.why << ": \"" << c.text << '"';
  }
}
