// Byte-order helpers, rotations, memory copies and export marks for the hash module.
//
// The module builds freestanding (WebAssembly without a C library), so it uses
// the compiler's built-in memcpy/memset rather than <string.h>; the optimiser
// turns the fixed 8-byte copies below into single loads and stores.
#ifndef VELQUOR_HASH_BYTES_H
#define VELQUOR_HASH_BYTES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER) && !defined(__clang__)
#include <stdlib.h>
#include <string.h>
#if defined(_M_X64)
#include <xmmintrin.h>
#endif
#define VELQUOR_INLINE __forceinline
#define VELQUOR_MEMCPY memcpy
#define VELQUOR_MEMSET memset
#define VELQUOR_LITTLE_ENDIAN 1
#else
#define VELQUOR_INLINE inline __attribute__((always_inline))
#define VELQUOR_MEMCPY __builtin_memcpy
#define VELQUOR_MEMSET __builtin_memset
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VELQUOR_LITTLE_ENDIAN 1
#else
#define VELQUOR_LITTLE_ENDIAN 0
#endif
#endif

// On the definitions of the public entry points: the module builds with hidden
// visibility, and the shared library's export list (libvelquor.map, or
// velquor.def on Windows, both written from hash/exports.txt) then picks
// exactly these.
#if defined(_WIN32)
#define VELQUOR_EXPORT
#else
#define VELQUOR_EXPORT __attribute__((visibility("default")))
#endif

namespace velquor {

static VELQUOR_INLINE uint64_t rotl64(uint64_t x, unsigned n) {
  n &= 63;
  return (x << n) | (x >> ((64 - n) & 63));
}

static VELQUOR_INLINE uint64_t rotr64(uint64_t x, unsigned n) {
  n &= 63;
  return (x >> n) | (x << ((64 - n) & 63));
}

static VELQUOR_INLINE uint64_t bswap64(uint64_t x) {
#if defined(_MSC_VER) && !defined(__clang__)
  return _byteswap_uint64(x);
#else
  return __builtin_bswap64(x);
#endif
}

static VELQUOR_INLINE uint32_t bswap32(uint32_t x) {
#if defined(_MSC_VER) && !defined(__clang__)
  return _byteswap_ulong(x);
#else
  return __builtin_bswap32(x);
#endif
}

// A hint that the 64-byte line at p will be read soon. No effect on results;
// compiles to nothing where the target has no prefetch (WebAssembly).
static VELQUOR_INLINE void prefetch_line(const void* p) {
#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#elif defined(_MSC_VER) && !defined(__clang__)
  (void)p;
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

static VELQUOR_INLINE uint64_t load64_native(const uint8_t* p) {
  uint64_t v;
  VELQUOR_MEMCPY(&v, p, 8);
  return v;
}

static VELQUOR_INLINE void store64_native(uint8_t* p, uint64_t v) { VELQUOR_MEMCPY(p, &v, 8); }

static VELQUOR_INLINE uint64_t load64_le(const uint8_t* p) {
  return VELQUOR_LITTLE_ENDIAN ? load64_native(p) : bswap64(load64_native(p));
}

static VELQUOR_INLINE uint64_t load64_be(const uint8_t* p) {
  return VELQUOR_LITTLE_ENDIAN ? bswap64(load64_native(p)) : load64_native(p);
}

static VELQUOR_INLINE void store64_le(uint8_t* p, uint64_t v) {
  store64_native(p, VELQUOR_LITTLE_ENDIAN ? v : bswap64(v));
}

static VELQUOR_INLINE void store64_be(uint8_t* p, uint64_t v) {
  store64_native(p, VELQUOR_LITTLE_ENDIAN ? bswap64(v) : v);
}

static VELQUOR_INLINE uint32_t load32_be(const uint8_t* p) {
  uint32_t v;
  VELQUOR_MEMCPY(&v, p, 4);
  return VELQUOR_LITTLE_ENDIAN ? bswap32(v) : v;
}

static VELQUOR_INLINE void store32_le(uint8_t* p, uint32_t v) {
  v = VELQUOR_LITTLE_ENDIAN ? v : bswap32(v);
  VELQUOR_MEMCPY(p, &v, 4);
}

}  // namespace velquor

#endif
