// BLAKE2b against published vectors and against OpenSSL, over every backend.
#include "hash/blake2b.h"

#include <gtest/gtest.h>

#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

// Every BLAKE2b implementation the module has. Faster kernels join this table
// and so run every test below.
struct Backend {
  const char* name;
  // The digest length is mixed into the BLAKE2b initial state, so a 32-byte digest is not a prefix
  // of the 64-byte one and needs its own entry here.
  void (*b512)(const uint8_t* in, uint32_t len, uint8_t out[64]);
  void (*b256)(const uint8_t* in, uint32_t len, uint8_t out[32]);
  // The chain test passes the same buffer as in and out, so an implementation must finish reading
  // the input before it writes any of the digest.
  void (*b512_64)(const uint8_t in[64], uint8_t out[64]);
};

const Backend BACKENDS[] = {
    {"portable", [](const uint8_t* in, uint32_t len, uint8_t* out) { velquor::blake2b(in, len, out, 64); },
     [](const uint8_t* in, uint32_t len, uint8_t* out) { velquor::blake2b(in, len, out, 32); },
     velquor::blake2b_512_64},
};

struct KnownAnswer {
  const char* source;
  Bytes input;
  uint32_t digest_len;
  const char* hex;
};

const KnownAnswer KNOWN_ANSWERS[] = {
    {"RFC 7693, Appendix A", text("abc"), 64,
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
    {"Python 3 hashlib.blake2b(b'')",
     {},
     64,
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
     "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
    {"Python 3 hashlib.blake2b(b'', digest_size=32)",
     {},
     32,
     "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {"Python 3 hashlib.blake2b(b'abc', digest_size=32)", text("abc"), 32,
     "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
};

// digest_len must be 64 or 32. Any other value selects b256, which writes 32 bytes whatever the
// size of the buffer allocated here.
Bytes digest(const Backend& be, const Bytes& in, uint32_t digest_len) {
  Bytes out(digest_len);
  (digest_len == 64 ? be.b512 : be.b256)(in.data(), uint32_t(in.size()), out.data());
  return out;
}

TEST(Blake2b, KnownAnswers) {
  for (const Backend& be : BACKENDS) {
    for (const KnownAnswer& ka : KNOWN_ANSWERS) {
      EXPECT_EQ(to_hex(digest(be, ka.input, ka.digest_len)), ka.hex) << be.name << ": " << ka.source;
    }
  }
}

TEST(Blake2b, Digest512AgreesWithOpenSslOverLengths0To300AndBlockEdges) {
  const Bytes data = pattern(1100);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Blocks are 128 bytes, so 383 to 385 straddle three blocks and 511 to 513 straddle four; 1024
  // is exactly eight, and 1100 leaves a 76-byte tail. No length may exceed the 1100 bytes of data,
  // because the loop below slices from it.
  for (size_t n : {383, 384, 385, 388, 511, 512, 513, 1024, 1100}) lengths.push_back(n);
  for (const Backend& be : BACKENDS) {
    for (size_t n : lengths) {
      Bytes in(data.begin(), data.begin() + n);
      ASSERT_EQ(to_hex(digest(be, in, 64)), to_hex(openssl_b512(in))) << be.name << " length " << n;
    }
  }
}

// Python 3: blake2b(b"".join(blake2b(pattern[:n], digest_size=32).digest()
//                   for n in range(301))).hexdigest(), pattern[i] = (131 i + 7) % 256.
TEST(Blake2b, Digest256OverLengths0To300MatchesPythonHashlib) {
  const Bytes data = pattern(300);
  for (const Backend& be : BACKENDS) {
    Bytes all;
    for (size_t n = 0; n <= 300; ++n) {
      Bytes d = digest(be, Bytes(data.begin(), data.begin() + n), 32);
      // After the loop this holds 301 digests of 32 bytes, 9632 bytes in length order. The
      // expected value depends on that order.
      all.insert(all.end(), d.begin(), d.end());
    }
    // OpenSSL does the outer hash, so the backend contributes only the 32-byte digests. A mismatch
    // shows that at least one of them differs, but not at which length.
    EXPECT_EQ(to_hex(openssl_b512(all)),
              "03f78ed1bfac1087d424d3a8a9a4ea7bf376200fdeb660c4ca948b99d34e19f9"
              "a46c8e0fe91b68b7f4db6a9b0cee5232eca2967e5ed43572064d373ad64be499")
        << be.name;
  }
}

// The hot path: one link of the expansion chain, many times over, in place.
TEST(Blake2b, SixtyFourByteFormAgreesWithOpenSslAlongAChain) {
  for (const Backend& be : BACKENDS) {
    Digest ours, theirs;
    const Bytes start = pattern(64, 9);
    std::copy(start.begin(), start.end(), ours.begin());
    theirs = ours;
    for (int i = 0; i < 2000; ++i) {
      be.b512_64(ours.data(), ours.data());
      theirs = openssl_b512(theirs.data(), 64);
      // Each side feeds on its own previous output, so one wrong link spoils those after it.
      // ASSERT stops at the first, whose index is the useful one.
      ASSERT_EQ(to_hex(ours), to_hex(theirs)) << be.name << " link " << i;
    }
  }
}

// 128 bytes are one final block with counter 128, not a full block followed by
// an empty final one.
TEST(Blake2b, ExactBlockIsCompressedOnceAsTheFinalBlock) {
  const Bytes in = pattern(128);
  velquor::Blake2bState s;
  velquor::blake2b_init(s, 64);
  // The counter includes the bytes of the block being compressed, so it is already 128 for this
  // first block. The all-ones f[0] marks the block as final; both must be set before the compress
  // call.
  s.t[0] = 128;
  s.f[0] = ~uint64_t(0);
  velquor::blake2b_compress(s, in.data());
  Bytes by_hand(64);
  // State words are serialised low byte first, independent of host byte order: i = 1, j = 2 puts
  // bits 16 to 23 of h[1] into by_hand[10].
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) by_hand[8 * i + j] = uint8_t(s.h[i] >> (8 * j));

  for (const Backend& be : BACKENDS) EXPECT_EQ(to_hex(digest(be, in, 64)), to_hex(by_hand)) << be.name;
}

}  // namespace
