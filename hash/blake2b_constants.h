// BLAKE2b's constants (RFC 7693), shared by the scalar code and the lane
// kernels. Data only: safe to include in files compiled with any instruction
// set, since no code comes with it.
#ifndef VELQUOR_HASH_BLAKE2B_CONSTANTS_H
#define VELQUOR_HASH_BLAKE2B_CONSTANTS_H

#include <stdint.h>

namespace velquor::blake2b_constants {

inline constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The RFC's first initial word combined with the default parameter block
// (digest length, key length 0, fanout 1, depth 1).
inline constexpr uint64_t H0_512 = 0x6a09e667f2bdc948;  // IV[0] ^ 0x01010040
inline constexpr uint64_t H0_256 = 0x6a09e667f2bdc928;  // IV[0] ^ 0x01010020
static_assert(H0_512 == (IV[0] ^ 0x01010000 ^ 64) && H0_256 == (IV[0] ^ 0x01010000 ^ 32));

// The RFC's ten permutation rows, then rows 0 and 1 again: round r uses row r.
inline constexpr uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

}  // namespace velquor::blake2b_constants

#endif
