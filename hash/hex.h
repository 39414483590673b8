// Hex text: lower-case hexadecimal, two characters a byte, first byte first,
// no prefix. The one encoding of the tree: the wallet's to_hex, the tools and
// the tests all write it with this. Header only and self-contained (it writes
// into the caller's buffer, allocates nothing), so that every layer above the
// hash module may include it.
#ifndef VELQUOR_HASH_HEX_H
#define VELQUOR_HASH_HEX_H

#include <stddef.h>
#include <stdint.h>

namespace velquor {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes the 2 * len characters of in[0..len) to out (no terminating zero).
inline void write_hex(const uint8_t* in, size_t len, char* out) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = HEX_DIGITS[in[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[in[i] & 15];
  }
}

}  // namespace velquor

#endif
