// The sixteen operations of the velquor machine and its address mask.
//
// Every operation is total: division and remainder by zero have defined results,
// so a program can never trap, on any platform.
#ifndef VELQUOR_HASH_VM_OPS_H
#define VELQUOR_HASH_VM_OPS_H

#include <stdint.h>

#include "hash/bytes.h"

#if (defined(__x86_64__) || defined(_M_X64)) && !defined(__wasm__)
#include <emmintrin.h>
#define VELQUOR_SSE2_SQRT 1
#else
#define VELQUOR_SSE2_SQRT 0
#endif

namespace velquor {

inline constexpr uint64_t DIV_BY_ZERO_XOR = 0xdeadbeefcafebabe;
inline constexpr uint64_t MOD_BY_ZERO_XOR = 0xbaadf00d;

// High 64 bits of the 128-bit product, from 32-bit halves: for targets without
// a 128-bit integer type (32-bit WebAssembly would need a runtime helper for it).
VELQUOR_INLINE uint64_t mulhi_portable(uint64_t a, uint64_t b) {
  const uint64_t a_lo = a & 0xffffffff, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xffffffff, b_hi = b >> 32;
  const uint64_t lo_lo = a_lo * b_lo;
  const uint64_t hi_lo = a_hi * b_lo;
  const uint64_t lo_hi = a_lo * b_hi;
  const uint64_t hi_hi = a_hi * b_hi;
  const uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xffffffff) + lo_hi;
  return hi_hi + (hi_lo >> 32) + (cross >> 32);
}

VELQUOR_INLINE uint64_t mulhi(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(__wasm__)
  return uint64_t((static_cast<unsigned __int128>(a) * b) >> 64);
#else
  return mulhi_portable(a, b);
#endif
}

// Largest r with r * r <= a, by the bitwise method: walk the powers of four
// down from the largest one not above a. Branch-free in the loop, because the
// comparisons depend on hashed data and would mispredict half the time.
VELQUOR_INLINE uint64_t isqrt64(uint64_t a) {
  uint64_t p = uint64_t(1) << 62;
  while (p > a) p >>= 2;
  uint64_t r = 0;
  while (p != 0) {
    const uint64_t take = uint64_t(0) - uint64_t(a >= r + p);
    a -= (r + p) & take;
    r = (r >> 1) + (p & take);
    p >>= 2;
  }
  return r;
}

// isqrt64 without a data-dependent branch, as the machine uses it: the
// hardware square root of a double lands within one of the true root (the
// double keeps 53 bits and the root needs only 32), and one correction each way
// makes it exact. isqrt64's first loop runs a number of times that depends on
// the value, and its mispredicted exit holds up the ROM reads behind it. Without SSE2 (WebAssembly, other CPUs) it is isqrt64.
VELQUOR_INLINE uint64_t isqrt64_fast(uint64_t a) {
#if VELQUOR_SSE2_SQRT
  // a >> 1 fits a signed conversion (one instruction; the unsigned one branches
  // on the top bit); dropping the low bit moves the root by far less than one.
  const double x = double(int64_t(a >> 1)) * 2.0;
  uint64_t r = uint64_t(_mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))));
  r = r > 0xffffffffu ? 0xffffffffu : r;
  r -= uint64_t(r * r > a);
  r += uint64_t(r < 0xffffffffu) & uint64_t((r + 1) * (r + 1) <= a);
  return r;
#else
  return isqrt64(a);
#endif
}

inline constexpr uint64_t MIX_XOR = 0xbf58476d1ce4e5b9;
inline constexpr uint64_t MIX_ADD = 0x9e3779b97f4a7c15;

VELQUOR_INLINE uint64_t mix64(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  uint64_t x = rotl64(s ^ MIX_XOR, 32);
  const uint64_t y = x + MIX_ADD;
  const uint64_t z = rotr64(b ^ y, 24);
  s += z;
  x = rotr64(x ^ s, 16) + y;
  return rotl64(x ^ z, 1) ^ s;
}

// Operation `code` (the opcode byte AND 15) on a and b, modulo 2^64. Division
// and remainder divide by a divisor made safe first and select the zero case
// afterwards, so that a zero divisor (a value read from the ROM) is not a branch.
VELQUOR_INLINE uint64_t vm_operation(unsigned code, uint64_t a, uint64_t b) {
  switch (code & 15) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return mulhi(a, b);
    case 4: {
      const uint64_t q = a / (b | uint64_t(b == 0));
      return b == 0 ? a ^ DIV_BY_ZERO_XOR : q;
    }
    case 5: {
      const uint64_t r = a % (b | uint64_t(b == 0));
      return b == 0 ? a ^ MOD_BY_ZERO_XOR : r;
    }
    case 6: return isqrt64_fast(a) ^ b;
    case 7: return rotl64(a, unsigned(b & 63));
    case 8: return rotr64(a, unsigned(b & 63));
    case 9: return a ^ b;
    case 10: return a & b;
    case 11: return a | b;
    case 12: return ~(a ^ b);
    default: return mix64(a, b);
  }
}

// M = P - 1 for the smallest power of two P not below rom_len (P = 1 for 0 or 1).
// rom_len at most 2^31, so that P still fits 32 bits.
VELQUOR_INLINE uint32_t address_mask(uint32_t rom_len) {
  uint64_t p = 1;
  while (p < rom_len) p <<= 1;
  return uint32_t(p - 1);
}

}  // namespace velquor

#endif
