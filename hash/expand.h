// expand: a chained BLAKE2b-512 expansion of a short input into any number of bytes.
//
//   H1 = BLAKE2b-512(input), H(k+1) = BLAKE2b-512(Hk)   (the whole 64-byte digest)
//   output bytes 32k .. 32k+31 = the first half of H(k+1)
//
// The second half of each digest is never written; it only feeds the next link,
// so the output cannot be extended by anyone who saw it. Each link needs the
// previous one: a 32 MiB ROM is a strictly sequential chain of 2^20 digests.
#ifndef VELQUOR_HASH_EXPAND_H
#define VELQUOR_HASH_EXPAND_H

#include <stdint.h>

#include "hash/blake2b.h"
#include "hash/bytes.h"
#include "hash/config.h"

namespace velquor {

// The BLAKE2b the expansion and the machine are built on. A backend is a type
// with these two static functions; the machine is written once over it, so a
// faster kernel (or, in benchmarks, another library's BLAKE2b) slots in without
// a second copy of the algorithm.
struct PortableBlake2b {
  // BLAKE2b-512 of in[0..len); in may be null when len is 0.
  static void b512(const uint8_t* in, uint32_t len, uint8_t out[64]) { blake2b(in, len, out, 64); }
  // BLAKE2b-512 of exactly 64 bytes; out may be in.
  static void b512_64(const uint8_t in[64], uint8_t out[64]) { blake2b_512_64(in, out); }
};

// Writes exactly out_len bytes of the expansion of in[0..in_len) to out. The
// input is hashed where it lies, so it may have any length (no working copy,
// no limit); in_len 0 is the digest of the empty message. out_len 0 writes
// nothing. in and out must not overlap.
template <class B>
void expand_with(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  if (out_len == 0) return;
  uint8_t h[config::LINK_DIGEST];
  B::b512(in, in_len, h);
  for (;;) {
    if (out_len <= config::LINK_OUTPUT) {
      VELQUOR_MEMCPY(out, h, out_len);
      return;
    }
    VELQUOR_MEMCPY(out, h, config::LINK_OUTPUT);
    out += config::LINK_OUTPUT;
    out_len -= config::LINK_OUTPUT;
    B::b512_64(h, h);
  }
}

// expand on the module's own BLAKE2b.
void expand(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len);

}  // namespace velquor

#endif
