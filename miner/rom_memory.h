// The memory of one ROM: 33,554,432 bytes that every hash of a work unit reads
// at random. Allocated aligned to 2 MiB, so that each 64-byte line the hash
// reads is one cache line and the ROM can sit on transparent huge pages, which
// the platform is asked for where it has them (fewer TLB misses per read).
// The only place in the miner with platform memory calls.
#pragma once

#include <cstddef>
#include <cstdint>

class RomMemory {
 public:
  // Zeroed bytes; throws std::bad_alloc when the memory cannot be had.
  explicit RomMemory(size_t size);
  ~RomMemory();
  RomMemory(const RomMemory&) = delete;
  RomMemory& operator=(const RomMemory&) = delete;

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }

  bool operator==(const RomMemory& other) const;

  // Alignment of every ROM: a huge page, which is also a whole number of cache lines.
  static constexpr size_t ALIGNMENT = size_t{2} << 20;

 private:
  uint8_t* bytes_;
  size_t size_;
};
