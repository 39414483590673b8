// The ROMs of the last few work units, shared by every thread that hashes or
// checks against them: a miner's workers, a node's share checks.
#pragma once

#include "hash/velquor.h"
#include "platform/rom_memory.h"
#include "protocol/rom_seed.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Bytes of one ROM; nodes hash against a ROM of exactly this size.
inline constexpr uint32_t ROM_SIZE = VELQUOR_ROM_SIZE;

// ROMs kept at most (3 x 32 MiB); one more is held while a new one is built.
inline constexpr size_t ROM_CACHE_CAPACITY = 3;
static_assert(ROM_CACHE_CAPACITY >= 1, "a worker needs at least its own ROM in the cache");

using Rom = RomMemory;

// Up to ROM_CACHE_CAPACITY ROMs by key (hex SHA-256 of the ROM seed text),
// evicted oldest-inserted first; a lookup does not refresh an entry's age.
// ROMs are held through shared ownership: a holder keeps its ROM valid after
// the cache has evicted it, until it lets go.
class RomCache {
 public:
  // Fills rom[0..rom_len) from the seed; velquor_build_rom outside tests.
  using Builder = void (*)(const uint8_t* seed, uint32_t seed_len, uint8_t* rom, uint32_t rom_len);

  explicit RomCache(size_t rom_size = ROM_SIZE, Builder builder = velquor_build_rom)
      : rom_size_(rom_size), builder_(builder) {}

  // Returns the ROM of the key, building it from the 32-byte digest on a miss.
  // The build runs under the cache lock, so a ROM is never built twice at the
  // same time and the other callers wait for it and then find it. A failed
  // allocation (std::bad_alloc) leaves the cache as it was.
  std::shared_ptr<const Rom> lookup(const std::array<unsigned char, 32>& digest, const std::string& key);
  std::shared_ptr<const Rom> lookup(const RomKey& key) { return lookup(key.digest, key.hex); }

  // The cached keys, oldest first.
  std::vector<std::string> keys() const;
  // Any cached ROM (the oldest), or null before the first build.
  std::shared_ptr<const Rom> any() const;
  // Drops every ROM.
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Rom>> roms_;
  std::deque<std::string> order_;
  const size_t rom_size_;
  const Builder builder_;
};
