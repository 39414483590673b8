#include "miner/rom_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

namespace {

size_t rounded_up(size_t size) {
  // aligned_alloc wants a multiple of the alignment; one byte at least.
  const size_t a = RomMemory::ALIGNMENT;
  return size == 0 ? a : (size + a - 1) / a * a;
}

uint8_t* allocate(size_t size) {
#ifdef _WIN32
  void* p = _aligned_malloc(rounded_up(size), RomMemory::ALIGNMENT);
#else
  void* p = std::aligned_alloc(RomMemory::ALIGNMENT, rounded_up(size));
#endif
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: without huge pages the ROM works the same, a little slower.
  madvise(p, rounded_up(size), MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

void release(uint8_t* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

RomMemory::RomMemory(size_t size) : bytes_(allocate(size)), size_(size) { std::memset(bytes_, 0, size_); }

RomMemory::~RomMemory() { release(bytes_); }

bool RomMemory::operator==(const RomMemory& other) const {
  return size_ == other.size_ && std::memcmp(bytes_, other.bytes_, size_) == 0;
}
