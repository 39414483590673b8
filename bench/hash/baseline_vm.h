// The velquor machine written plainly on libsodium's BLAKE2b, for benchmarks
// only: the yardstick the real module's speed is measured against. It follows
// the algorithm step by step (a switch for the operations, the bitwise square
// root, expand as one crypto_generichash call per link) with no prefetching,
// no interleaving and no lanes. Call sodium_init() before any of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace baseline {

// Fills rom[0..rom_len) from the seed: the chained expansion of the seed.
void build_rom(const uint8_t* seed, size_t seed_len, uint8_t* rom, uint32_t rom_len);

// The machine for a salt (its first 96 bytes count) against a built ROM of 64
// to 2^31 bytes.
void hash(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, size_t salt_len, uint8_t out[64]);

// hash with the salt set to the 32-byte BLAKE2b digest of the payload.
void hash_payload(const uint8_t* payload, size_t payload_len, const uint8_t* rom, uint32_t rom_len,
                  uint8_t out[64]);

}  // namespace baseline
