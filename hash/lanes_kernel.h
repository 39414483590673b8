// The expansion chain for several independent inputs at once, written once over
// a small vector type and instantiated by each vector kernel (lanes_avx2.cpp,
// lanes_avx512.cpp).
//
// The chain is kept transposed for its whole length: working word i and chaining
// word i of every lane sit in one vector, lane k holding input k. Each link is
// then one multi-lane compression. Data is moved between the lane layout and
// the byte layout only where it has to be: once to read the inputs, and once a
// link to write each lane's first 32 bytes of digest.
//
// A vector type V provides, all static and inlined:
//   reg                         the vector: one 64-bit word per lane
//   lanes                       the number of lanes
//   add, xor_                   lane-wise 64-bit sum and exclusive or
//   ror32, ror24, ror16, ror63  lane-wise rotations right
//   splat(w)                    w in every lane
//   load(p), store(p, r)        lanes consecutive words, lane k at p[k]
//   write_half(h0..h3, out, at) lane k's words (h0[k], h1[k], h2[k], h3[k]) as
//                               32 little-endian bytes to out[k] + at
//
// Only the kernel files include this, and each compiles it with its own vector
// flags. Everything here therefore lives in an unnamed namespace: with internal
// linkage the linker can never merge an AVX-512 copy of a helper into code that
// runs on a machine without AVX-512. The kernels assume a little-endian target
// (they are x86-64 only).
#ifndef VELQUOR_HASH_LANES_KERNEL_H
#define VELQUOR_HASH_LANES_KERNEL_H

#include <stdint.h>
#include <string.h>

#include "hash/blake2b_constants.h"
#include "hash/config.h"
#include "hash/vm_jit_compile.h"

#if defined(_MSC_VER) && !defined(__clang__)
#define VELQUOR_LANES_INLINE __forceinline
#else
#define VELQUOR_LANES_INLINE inline __attribute__((always_inline))
#endif

namespace velquor {
namespace {
namespace lanes {

// BLAKE2b-512's initial chaining words (the RFC's IV with the parameter block
// in the first word) start every link, since every link is a fresh one-block
// digest.
using blake2b_constants::H0_512;
using blake2b_constants::IV;
using blake2b_constants::SIGMA;

// a += message word I, unless the word is known to be zero: in a chain link
// (FULL false) words 8 to 15 are the zero padding after the 64-byte digest,
// and those additions are left out at compile time rather than hoped away.
template <class V, bool FULL, int I>
VELQUOR_LANES_INLINE typename V::reg add_word(typename V::reg a, const typename V::reg* m) {
  if constexpr (FULL || I < 8) {
    return V::add(a, m[I]);
  } else {
    (void)m;
    return a;
  }
}

template <class V, bool FULL, int X, int Y>
VELQUOR_LANES_INLINE void g(typename V::reg& a, typename V::reg& b, typename V::reg& c, typename V::reg& d,
                            const typename V::reg* m) {
  a = add_word<V, FULL, X>(V::add(a, b), m);
  d = V::ror32(V::xor_(d, a));
  c = V::add(c, d);
  b = V::ror24(V::xor_(b, c));
  a = add_word<V, FULL, Y>(V::add(a, b), m);
  d = V::ror16(V::xor_(d, a));
  c = V::add(c, d);
  b = V::ror63(V::xor_(b, c));
}

template <class V, bool FULL, int R>
VELQUOR_LANES_INLINE void mix_round(typename V::reg v[16], const typename V::reg* m) {
  constexpr const uint8_t* s = SIGMA[R];
  g<V, FULL, s[0], s[1]>(v[0], v[4], v[8], v[12], m);
  g<V, FULL, s[2], s[3]>(v[1], v[5], v[9], v[13], m);
  g<V, FULL, s[4], s[5]>(v[2], v[6], v[10], v[14], m);
  g<V, FULL, s[6], s[7]>(v[3], v[7], v[11], v[15], m);
  g<V, FULL, s[8], s[9]>(v[0], v[5], v[10], v[15], m);
  g<V, FULL, s[10], s[11]>(v[1], v[6], v[11], v[12], m);
  g<V, FULL, s[12], s[13]>(v[2], v[7], v[8], v[13], m);
  g<V, FULL, s[14], s[15]>(v[3], v[4], v[9], v[14], m);
}

// Work a chain may carry beside it (see expand_compiling); none by default.
struct NoSide {
  VELQUOR_LANES_INLINE void between_rounds() {}
  VELQUOR_LANES_INLINE void wrote(uint32_t) {}
};

// BLAKE2b's twelve rounds on the working words v, side's work after each.
template <class V, bool FULL, class Side>
VELQUOR_LANES_INLINE void twelve_rounds(typename V::reg v[16], const typename V::reg* m, Side& side) {
  mix_round<V, FULL, 0>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 1>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 2>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 3>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 4>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 5>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 6>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 7>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 8>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 9>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 10>(v, m);
  side.between_rounds();
  mix_round<V, FULL, 11>(v, m);
  side.between_rounds();
}

// One final-block BLAKE2b-512 compression in every lane, from the initial
// chaining words, with byte counter t0 (the same in every lane). m holds 16
// message words, or with FULL false only the first 8 (the rest are zero). h
// receives the digests' words; m may be h itself (a chain link hashes the
// previous digest), since m is read only before h is written.
template <class V, bool FULL, class Side = NoSide>
VELQUOR_LANES_INLINE void compress(typename V::reg h[8], const typename V::reg* m, uint64_t t0, Side& side) {
  typename V::reg v[16] = {
      V::splat(H0_512), V::splat(IV[1]),      V::splat(IV[2]),  V::splat(IV[3]),
      V::splat(IV[4]),  V::splat(IV[5]),      V::splat(IV[6]),  V::splat(IV[7]),
      V::splat(IV[0]),  V::splat(IV[1]),      V::splat(IV[2]),  V::splat(IV[3]),
      V::splat(IV[4] ^ t0), V::splat(IV[5]), V::splat(~IV[6]), V::splat(IV[7]),
  };
  twelve_rounds<V, FULL>(v, m, side);
  h[0] = V::xor_(V::splat(H0_512), V::xor_(v[0], v[8]));
  for (int i = 1; i < 8; ++i) h[i] = V::xor_(V::splat(IV[i]), V::xor_(v[i], v[i + 8]));
}

// One BLAKE2b compression in every lane from chaining words h (a digest of
// any length takes one per block): byte counter t0, and the finalisation
// flag on the last block.
template <class V>
VELQUOR_LANES_INLINE void compress_block(typename V::reg h[8], const typename V::reg m[16], uint64_t t0, bool last) {
  typename V::reg v[16] = {
      h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
      V::splat(IV[0]),      V::splat(IV[1]), V::splat(IV[2]),                   V::splat(IV[3]),
      V::splat(IV[4] ^ t0), V::splat(IV[5]), V::splat(last ? ~IV[6] : IV[6]), V::splat(IV[7]),
  };
  NoSide none;
  twelve_rounds<V, true>(v, m, none);
  for (int i = 0; i < 8; ++i) h[i] = V::xor_(h[i], V::xor_(v[i], v[i + 8]));
}

// The LaneKernel digest entry: for every lane k, the BLAKE2b digest of
// in[k][0..in_len) (digest_len 32 or 64) to out[k]. As the incremental
// BLAKE2b does, every block but the last is full, and the last (full,
// partial, or all zero for the empty input) is compressed as the final one.
template <class V>
void digest(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t digest_len) {
  using R = typename V::reg;
  constexpr uint32_t L = V::lanes;
  R h[8];
  h[0] = V::splat(digest_len == 32 ? blake2b_constants::H0_256 : H0_512);
  for (int i = 1; i < 8; ++i) h[i] = V::splat(IV[i]);
  uint32_t done = 0;
  do {
    const uint32_t left = in_len - done;
    const uint32_t take = left < 128 ? left : 128;
    uint64_t words[16][L];
    for (uint32_t k = 0; k < L; ++k) {
      uint64_t block[16] = {};
      if (take > 0) memcpy(block, in[k] + done, take);  // an empty input may come as a null pointer
      for (int i = 0; i < 16; ++i) words[i][k] = block[i];
    }
    R m[16];
    for (int i = 0; i < 16; ++i) m[i] = V::load(words[i]);
    done += take;
    compress_block<V>(h, m, done, left <= 128);
  } while (done < in_len);
  uint64_t digests[8][L];
  for (int i = 0; i < 8; ++i) V::store(digests[i], h[i]);
  for (uint32_t k = 0; k < L; ++k) {
    uint64_t lane[8];
    for (int i = 0; i < 8; ++i) lane[i] = digests[i][k];
    memcpy(out[k], lane, digest_len);
  }
}

// The last, shorter piece of output: n < 32 bytes of lane k's first half.
template <class V>
void write_part(const typename V::reg h[8], uint8_t* const out[], uint32_t at, uint32_t n) {
  uint64_t words[4][V::lanes];
  for (int i = 0; i < 4; ++i) V::store(words[i], h[i]);
  for (uint32_t k = 0; k < V::lanes; ++k) {
    const uint64_t half[4] = {words[0][k], words[1][k], words[2][k], words[3][k]};
    memcpy(out[k] + at, half, n);
  }
}

// For every lane k, expand(in[k], in_len) into out[k][0..out_len), with
// in_len at most one block (128 bytes); side's work runs between the rounds
// of every link, and learns how much of the output is written.
template <class V, class Side>
VELQUOR_LANES_INLINE void expand_short_with(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[],
                                            uint32_t out_len, Side& side) {
  using R = typename V::reg;
  constexpr uint32_t L = V::lanes;
  static_assert(L >= 1 && L <= config::MAX_LANES, "a kernel is at most a batch wide");
  if (out_len == 0) return;

  // The first link: each input zero-padded to one block, then transposed so
  // that vector i holds message word i of every lane.
  uint64_t blocks[L][16];
  uint64_t words[16][L];
  for (uint32_t k = 0; k < L; ++k) {
    memset(blocks[k], 0, sizeof blocks[k]);
    if (in_len > 0) memcpy(blocks[k], in[k], in_len);
  }
  for (int i = 0; i < 16; ++i) {
    for (uint32_t k = 0; k < L; ++k) words[i][k] = blocks[k][i];
  }
  R m[16];
  for (int i = 0; i < 16; ++i) m[i] = V::load(words[i]);
  R h[8];
  NoSide none;
  compress<V, true>(h, m, in_len, none);

  // Every further link hashes the whole previous digest: message words 0 to 7
  // are the chaining words themselves, 8 to 15 zero, counter 64.
  uint32_t at = 0;
  for (;;) {
    const uint32_t left = out_len - at;
    if (left < config::LINK_OUTPUT) {
      write_part<V>(h, out, at, left);
      return;
    }
    V::write_half(h[0], h[1], h[2], h[3], out, at);
    at += config::LINK_OUTPUT;
    side.wrote(at);
    if (at == out_len) return;
    compress<V, false>(h, h, config::LINK_DIGEST, side);
  }
}

// The LaneKernel expand entry.
template <class V>
void expand_short(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len) {
  NoSide none;
  expand_short_with<V>(in, in_len, out, out_len, none);
}

// The LaneKernel entry that compiles beside the chain: the BLAKE2b rounds are
// vector work and compiling is integer work, so between the rounds the job
// compiles the instructions already written, and the core runs both at once.
//
// With CALLED the compiling step is one function the rounds call rather than
// a copy inlined after each of them. Inlined twelve times beside the rounds
// of a 4-lane chain, the loop of a link is larger than the core's instruction
// caches hold, and the run after it measured slower than the compile and the
// chain alone would say; called, the chain keeps most of its vector state in
// registers across the call (the compiler knows which registers the step
// uses). The wider AVX-512 rounds measured faster with the step inlined.
#if defined(_MSC_VER) && !defined(__clang__)
#define VELQUOR_LANES_NOINLINE __declspec(noinline)
#else
#define VELQUOR_LANES_NOINLINE __attribute__((noinline))
#endif
template <class Job>
VELQUOR_LANES_NOINLINE void compile_step(Job& job) {
  job.compile_one();
}
struct CompileCalled {
  jit::CompileJob& job;
  VELQUOR_LANES_INLINE void between_rounds() {
    if (job.ready()) compile_step(job);
  }
  VELQUOR_LANES_INLINE void wrote(uint32_t bytes) { job.wrote(bytes); }
};

template <class V, bool CALLED = false>
void expand_compiling(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len,
                      jit::CompileJob& job) {
  if constexpr (CALLED) {
    // The called step works on a copy of the job in this frame, beside the
    // chain's spilled state, so that where its fields fall against that
    // state does not depend on the caller's stack. With the caller's copy,
    // for a while some stack layouts of the AVX2 kernel (whose state spills)
    // ran a batch about a quarter slower than others (bench/RESULTS.md). The
    // AVX-512 chain spills nothing and measured no faster this way.
    alignas(64) jit::CompileJob here = job;
    CompileCalled side{here};
    expand_short_with<V>(in, in_len, out, out_len, side);
    job = here;
  } else {
    expand_short_with<V>(in, in_len, out, out_len, job);
  }
}

}  // namespace lanes
}  // namespace
}  // namespace velquor

#endif
