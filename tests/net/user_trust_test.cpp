// The --tls-pin text, read before the miner asks for anything.
#include "net/user_trust.h"

#include <gtest/gtest.h>

namespace {

TEST(TlsPin, OnlySha256PinsOfThirtyTwoBytesPass) {
  const std::string good = "sha256//" + std::string(43, 'A') + "=";
  const struct {
    std::string pins;
    bool ok;
  } cases[] = {
      {good, true},
      {good + ";" + "sha256//" + std::string(42, 'Q') + "g=", true},
      {"", false},
      {"sha256//", false},
      {std::string(43, 'A') + "=", false},                       // no scheme
      {"SHA256//" + std::string(43, 'A') + "=", false},          // curl's scheme is lower case
      {"sha1//" + std::string(27, 'A') + "=", false},
      {"sha256//" + std::string(44, 'A'), false},                // 33 bytes, not 32
      {"sha256//" + std::string(42, 'A') + "==", false},         // 31 bytes
      {"sha256//" + std::string(42, 'A') + "!=", false},         // not Base64
      {"sha256//" + std::string(20, 'A') + "=" + std::string(22, 'A') + "=", false},
      {good + ";", false},                                       // an empty pin after the separator
      {good + "; " + good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pins);
    EXPECT_EQ(tls_pin_problem(c.pins).empty(), c.ok) << tls_pin_problem(c.pins);
  }
}

}  // namespace
