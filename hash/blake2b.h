// BLAKE2b (RFC 7693), unkeyed, in the forms the velquor hash needs.
//
// Internal to the hash module; tests include it to check the primitive on its
// own. This is the portable scalar code that always builds, and the reference
// the multi-lane kernels are checked against: the portable one
// (lanes_scalar.cpp) and the AVX2 and AVX-512 ones (lanes_avx2.cpp,
// lanes_avx512.cpp over lanes_kernel.h), chosen by dispatch.cpp (hash/lanes.h)
// and admitted only when they give this code's bytes (lanes_check.cpp).
#ifndef VELQUOR_HASH_BLAKE2B_H
#define VELQUOR_HASH_BLAKE2B_H

#include <stdint.h>

namespace velquor {

inline constexpr uint32_t BLAKE2B_BLOCK = 128;
inline constexpr uint32_t BLAKE2B_512 = 64;
inline constexpr uint32_t BLAKE2B_256 = 32;

// One digest computation, on the caller's frame. The RFC's names in brackets.
struct Blake2bState {
  uint64_t h[8];               // chaining words [h]
  uint64_t t[2];               // bytes taken so far, 128-bit, low word first [t]
  uint64_t f[2];               // f[0] all ones while the last block is compressed [f]
  uint8_t buf[BLAKE2B_BLOCK];  // pending input (here: the zero-padded last block)
  uint32_t fill;               // bytes in buf
  uint32_t digest_len;         // 64 or 32
};

// Sets the state up for an unkeyed digest of digest_len bytes (64 or 32) with
// the default parameter block.
void blake2b_init(Blake2bState& s, uint32_t digest_len);

// Mixes one 128-byte block into s.h, with the counter and finalisation words
// already set in s.t and s.f.
void blake2b_compress(Blake2bState& s, const uint8_t block[BLAKE2B_BLOCK]);

// Unkeyed BLAKE2b of in[0..len) with a digest of digest_len bytes (64 or 32).
// Every block but the last is compressed straight from the input; the last
// (full, partial or, for len 0, empty) is the one flagged final, and the counter
// counts only the bytes present. in may be null when len is 0.
void blake2b(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t digest_len);

// BLAKE2b-512 of exactly 64 bytes: one compression with counter 64. This is the
// hot path of the whole hash (each link of the expansion chain), so it folds the
// constant initial state and the 64 zero padding bytes into the rounds.
// out may be the same array as in.
void blake2b_512_64(const uint8_t in[64], uint8_t out[64]);

}  // namespace velquor

#endif
