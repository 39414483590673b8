// The x86-64 vector types the lane kernels are instantiated with (see
// hash/lanes_kernel.h for what a vector type provides).
//
//   Avx2x4        4 lanes in one 256-bit register (AVX2);
//   Avx512x8      8 lanes in one 512-bit register (AVX-512F);
//   Halves<H>     twice H's lanes in two registers of H: the AVX2 kernel
//                 (Halves<Avx2x4>, two 4-lane chains side by side), and the
//                 8-lane kernel's logic run on AVX2 for the tests.
//
// Each type exists only where the file including this one is compiled with its
// instructions enabled. Like the kernel template, everything is in an unnamed
// namespace so that no copy compiled with wider flags can be shared.
#ifndef VELQUOR_HASH_LANES_X86_H
#define VELQUOR_HASH_LANES_X86_H

#include <immintrin.h>
#include <stdint.h>

#include "hash/lanes_kernel.h"

namespace velquor {
namespace {
namespace lanes {

#if defined(__AVX2__)
struct Avx2x4 {
  using reg = __m256i;
  static constexpr uint32_t lanes = 4;

  static VELQUOR_LANES_INLINE reg add(reg a, reg b) { return _mm256_add_epi64(a, b); }
  static VELQUOR_LANES_INLINE reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
  // Rotations by whole bytes are byte shuffles within each word; by 32, a
  // swap of the word's halves.
  static VELQUOR_LANES_INLINE reg ror32(reg x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
  static VELQUOR_LANES_INLINE reg ror24(reg x) {
    const reg r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,  //
                                     3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, r24);
  }
  static VELQUOR_LANES_INLINE reg ror16(reg x) {
    const reg r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,  //
                                     2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, r16);
  }
  // Right by 63 is left by 1: x + x supplies the shifted bits, the top bit
  // comes round to the bottom.
  static VELQUOR_LANES_INLINE reg ror63(reg x) { return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

  static VELQUOR_LANES_INLINE reg splat(uint64_t w) { return _mm256_set1_epi64x(int64_t(w)); }
  static VELQUOR_LANES_INLINE reg load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static VELQUOR_LANES_INLINE void store(uint64_t* p, reg r) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), r); }

  // A 4 x 4 transpose of 64-bit words: h_i holds word i of lanes 0..3, and
  // lane k's 32 bytes are (h0[k], h1[k], h2[k], h3[k]).
  static VELQUOR_LANES_INLINE void write_half(reg h0, reg h1, reg h2, reg h3, uint8_t* const out[], uint32_t at) {
    const reg lo01 = _mm256_unpacklo_epi64(h0, h1);  // h0[0] h1[0] h0[2] h1[2]
    const reg hi01 = _mm256_unpackhi_epi64(h0, h1);  // h0[1] h1[1] h0[3] h1[3]
    const reg lo23 = _mm256_unpacklo_epi64(h2, h3);  // h2[0] h3[0] h2[2] h3[2]
    const reg hi23 = _mm256_unpackhi_epi64(h2, h3);  // h2[1] h3[1] h2[3] h3[3]
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + at), _mm256_permute2x128_si256(lo01, lo23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + at), _mm256_permute2x128_si256(hi01, hi23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + at), _mm256_permute2x128_si256(lo01, lo23, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + at), _mm256_permute2x128_si256(hi01, hi23, 0x31));
  }
};
#endif

#if defined(__AVX512F__)
struct Avx512x8 {
  using reg = __m512i;
  static constexpr uint32_t lanes = 8;

  static VELQUOR_LANES_INLINE reg add(reg a, reg b) { return _mm512_add_epi64(a, b); }
  static VELQUOR_LANES_INLINE reg xor_(reg a, reg b) { return _mm512_xor_si512(a, b); }
  // The all-lanes masked form is the same vprorq; the plain intrinsic passes
  // GCC an undefined vector for the (unused) masked-off lanes, which GCC 12
  // reports as uninitialized once it inlines the function into a loop.
  static VELQUOR_LANES_INLINE reg ror32(reg x) { return _mm512_mask_ror_epi64(x, 0xff, x, 32); }
  static VELQUOR_LANES_INLINE reg ror24(reg x) { return _mm512_mask_ror_epi64(x, 0xff, x, 24); }
  static VELQUOR_LANES_INLINE reg ror16(reg x) { return _mm512_mask_ror_epi64(x, 0xff, x, 16); }
  static VELQUOR_LANES_INLINE reg ror63(reg x) { return _mm512_mask_ror_epi64(x, 0xff, x, 63); }

  static VELQUOR_LANES_INLINE reg splat(uint64_t w) { return _mm512_set1_epi64(int64_t(w)); }
  static VELQUOR_LANES_INLINE reg load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static VELQUOR_LANES_INLINE void store(uint64_t* p, reg r) { _mm512_storeu_si512(p, r); }

  // Lanes 0..3 from the low 256 bits, 4..7 from the high, each through the
  // AVX2 transpose (AVX-512F implies AVX2): the stores are 32 bytes per lane
  // whatever the register width, since every lane has its own output.
  static VELQUOR_LANES_INLINE void write_half(reg h0, reg h1, reg h2, reg h3, uint8_t* const out[], uint32_t at) {
    Avx2x4::write_half(_mm512_castsi512_si256(h0), _mm512_castsi512_si256(h1), _mm512_castsi512_si256(h2),
                       _mm512_castsi512_si256(h3), out, at);
    Avx2x4::write_half(_mm512_extracti64x4_epi64(h0, 1), _mm512_extracti64x4_epi64(h1, 1),
                       _mm512_extracti64x4_epi64(h2, 1), _mm512_extracti64x4_epi64(h3, 1), out + 4, at);
  }
};
#endif

template <class H>
struct Halves {
  struct reg {
    typename H::reg lo, hi;
  };
  static constexpr uint32_t lanes = 2 * H::lanes;

  static VELQUOR_LANES_INLINE reg add(reg a, reg b) { return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)}; }
  static VELQUOR_LANES_INLINE reg xor_(reg a, reg b) { return {H::xor_(a.lo, b.lo), H::xor_(a.hi, b.hi)}; }
  static VELQUOR_LANES_INLINE reg ror32(reg x) { return {H::ror32(x.lo), H::ror32(x.hi)}; }
  static VELQUOR_LANES_INLINE reg ror24(reg x) { return {H::ror24(x.lo), H::ror24(x.hi)}; }
  static VELQUOR_LANES_INLINE reg ror16(reg x) { return {H::ror16(x.lo), H::ror16(x.hi)}; }
  static VELQUOR_LANES_INLINE reg ror63(reg x) { return {H::ror63(x.lo), H::ror63(x.hi)}; }

  static VELQUOR_LANES_INLINE reg splat(uint64_t w) { return {H::splat(w), H::splat(w)}; }
  static VELQUOR_LANES_INLINE reg load(const uint64_t* p) { return {H::load(p), H::load(p + H::lanes)}; }
  static VELQUOR_LANES_INLINE void store(uint64_t* p, reg r) {
    H::store(p, r.lo);
    H::store(p + H::lanes, r.hi);
  }
  static VELQUOR_LANES_INLINE void write_half(reg h0, reg h1, reg h2, reg h3, uint8_t* const out[], uint32_t at) {
    H::write_half(h0.lo, h1.lo, h2.lo, h3.lo, out, at);
    H::write_half(h0.hi, h1.hi, h2.hi, h3.hi, out + H::lanes, at);
  }
};

}  // namespace lanes
}  // namespace
}  // namespace velquor

#endif
