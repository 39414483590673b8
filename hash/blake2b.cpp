// Portable scalar BLAKE2b: fully unrolled rounds over sixteen named words, so
// that the compiler keeps the working vector in registers and resolves every
// message-word index at compile time.
#include "hash/blake2b.h"

#include "hash/blake2b_constants.h"
#include "hash/bytes.h"

namespace velquor {
namespace {

using namespace blake2b_constants;

#define VELQUOR_G(a, b, c, d, x, y) \
  a = a + b + (x);                  \
  d = rotr64(d ^ a, 32);            \
  c = c + d;                        \
  b = rotr64(b ^ c, 24);            \
  a = a + b + (y);                  \
  d = rotr64(d ^ a, 16);            \
  c = c + d;                        \
  b = rotr64(b ^ c, 63)

#define VELQUOR_ROUND(r)                                           \
  do {                                                             \
    VELQUOR_G(v0, v4, v8, v12, m[SIGMA[r][0]], m[SIGMA[r][1]]);    \
    VELQUOR_G(v1, v5, v9, v13, m[SIGMA[r][2]], m[SIGMA[r][3]]);    \
    VELQUOR_G(v2, v6, v10, v14, m[SIGMA[r][4]], m[SIGMA[r][5]]);   \
    VELQUOR_G(v3, v7, v11, v15, m[SIGMA[r][6]], m[SIGMA[r][7]]);   \
    VELQUOR_G(v0, v5, v10, v15, m[SIGMA[r][8]], m[SIGMA[r][9]]);   \
    VELQUOR_G(v1, v6, v11, v12, m[SIGMA[r][10]], m[SIGMA[r][11]]); \
    VELQUOR_G(v2, v7, v8, v13, m[SIGMA[r][12]], m[SIGMA[r][13]]);  \
    VELQUOR_G(v3, v4, v9, v14, m[SIGMA[r][14]], m[SIGMA[r][15]]);  \
  } while (0)

// The compression function F on words. Inlined into both callers: with the
// 64-byte form the chaining words, counter and flag are constants and half the
// message words are zero, and the compiler folds all of that away.
VELQUOR_INLINE void compress_words(uint64_t h[8], const uint64_t m[16], uint64_t t0, uint64_t t1, uint64_t f0,
                                   uint64_t f1) {
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = IV[0], v9 = IV[1], v10 = IV[2], v11 = IV[3];
  uint64_t v12 = IV[4] ^ t0, v13 = IV[5] ^ t1, v14 = IV[6] ^ f0, v15 = IV[7] ^ f1;
  VELQUOR_ROUND(0);
  VELQUOR_ROUND(1);
  VELQUOR_ROUND(2);
  VELQUOR_ROUND(3);
  VELQUOR_ROUND(4);
  VELQUOR_ROUND(5);
  VELQUOR_ROUND(6);
  VELQUOR_ROUND(7);
  VELQUOR_ROUND(8);
  VELQUOR_ROUND(9);
  VELQUOR_ROUND(10);
  VELQUOR_ROUND(11);
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef VELQUOR_ROUND
#undef VELQUOR_G

VELQUOR_INLINE void load_block(uint64_t m[16], const uint8_t* block) {
  for (int i = 0; i < 16; ++i) m[i] = load64_le(block + 8 * i);
}

}  // namespace

void blake2b_init(Blake2bState& s, uint32_t digest_len) {
  for (int i = 0; i < 8; ++i) s.h[i] = IV[i];
  s.h[0] = digest_len == BLAKE2B_256 ? H0_256 : H0_512;
  s.t[0] = s.t[1] = 0;
  s.f[0] = s.f[1] = 0;
  s.fill = 0;
  s.digest_len = digest_len;
}

void blake2b_compress(Blake2bState& s, const uint8_t block[BLAKE2B_BLOCK]) {
  uint64_t m[16];
  load_block(m, block);
  compress_words(s.h, m, s.t[0], s.t[1], s.f[0], s.f[1]);
}

void blake2b(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t digest_len) {
  Blake2bState s;
  blake2b_init(s, digest_len);
  // Every block but the last goes straight from the input, without the final flag.
  while (len > BLAKE2B_BLOCK) {
    s.t[0] += BLAKE2B_BLOCK;
    s.t[1] += s.t[0] < BLAKE2B_BLOCK;
    blake2b_compress(s, in);
    in += BLAKE2B_BLOCK;
    len -= BLAKE2B_BLOCK;
  }
  // The last block: 128 bytes are taken in place, fewer are zero-padded.
  const uint8_t* last = in;
  if (len < BLAKE2B_BLOCK) {
    VELQUOR_MEMSET(s.buf, 0, sizeof s.buf);
    if (len > 0) VELQUOR_MEMCPY(s.buf, in, len);
    s.fill = len;
    last = s.buf;
  }
  s.t[0] += len;
  s.t[1] += s.t[0] < len;
  s.f[0] = ~uint64_t(0);
  blake2b_compress(s, last);
  for (uint32_t i = 0; i < digest_len / 8; ++i) store64_le(out + 8 * i, s.h[i]);
}

void blake2b_512_64(const uint8_t in[64], uint8_t out[64]) {
  uint64_t h[8] = {H0_512, IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]};
  // clang-format off
  const uint64_t m[16] = {
      load64_le(in),      load64_le(in + 8),  load64_le(in + 16), load64_le(in + 24),
      load64_le(in + 32), load64_le(in + 40), load64_le(in + 48), load64_le(in + 56),
      0, 0, 0, 0, 0, 0, 0, 0,  // the zero padding of the one block
  };
  // clang-format on
  compress_words(h, m, 64, 0, ~uint64_t(0), 0);
  // Written out rather than looped: a loop here tempts the vectoriser into
  // spilling h through memory, which costs more than the stores themselves.
  store64_le(out, h[0]);
  store64_le(out + 8, h[1]);
  store64_le(out + 16, h[2]);
  store64_le(out + 24, h[3]);
  store64_le(out + 32, h[4]);
  store64_le(out + 40, h[5]);
  store64_le(out + 48, h[6]);
  store64_le(out + 56, h[7]);
}

}  // namespace velquor
