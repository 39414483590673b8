// Which ROM a work unit is hashed against.
#pragma once

#include <array>
#include <cstdint>
#include <string>

inline constexpr int64_t ROM_EPOCH_BLOCKS = 45;

// "testnet:velquor-rom:" + index/45 + ":" + dataset_cycle
std::string rom_seed_text(int64_t index, int64_t dataset_cycle);

// SHA-256 of the seed text: the 32-byte ROM seed and, in hex, the cache key.
std::array<unsigned char, 32> rom_seed_digest(const std::string& seed_text);

// The ROM seed digest and its 64-character hex cache key for a work unit.
struct RomKey {
  std::array<unsigned char, 32> digest;
  std::string hex;
};
RomKey rom_key_for(int64_t index, int64_t dataset_cycle);
