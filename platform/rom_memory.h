// The memory of one ROM: 33,554,432 bytes that every hash of a work unit reads
// at random. Allocated aligned to 2 MiB, so that each 64-byte line the hash
// reads is one cache line and the ROM can sit on transparent huge pages, which
// the platform is asked for where it has them (fewer TLB misses per read).
// One of the two files with platform memory calls; platform/code_memory.cpp,
// the compiled machine's code memory, is the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

  // How many of the ROM's bytes the platform holds on huge pages right now:
  // on Windows all or none (large pages where the account holds the "Lock
  // pages in memory" right, ordinary ones otherwise); empty where it cannot tell (Linux without
  // /proc, other systems). Pages are granted as the memory is first written
  // (here, when it is zeroed) and may be gathered into huge pages later, so
  // the answer can grow over time. Not getting huge pages is normal: the ROM
  // works the same on ordinary pages, a little slower.
  std::optional<size_t> huge_page_bytes() const;

  // Alignment of every ROM: a huge page, which is also a whole number of cache lines.
  static constexpr size_t ALIGNMENT = size_t{2} << 20;

 private:
  bool large_pages_ = false;  // Windows: from VirtualAlloc, not the C library; set by the allocation
  uint8_t* bytes_;
  size_t size_;
};

// The huge-page bytes that a Linux smaps text (the format of /proc/self/smaps)
// shows inside [begin, end): each mapping overlapping the range counts its
// AnonHugePages, at most as many bytes as it shares with the range. Exposed
// for the tests; RomMemory::huge_page_bytes reads the live file through it.
size_t huge_page_bytes_in_smaps(std::string_view smaps, uintptr_t begin, uintptr_t end);
