// A benchmark ROM the way the miner holds one: aligned to 2 MiB, with
// transparent huge pages asked for (advice: without them it still works).
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace bench {

struct FreeRom {
  void operator()(uint8_t* p) const { std::free(p); }
};
using HugeRom = std::unique_ptr<uint8_t[], FreeRom>;

inline HugeRom allocate_huge_rom(size_t bytes) {
  constexpr size_t align = size_t{2} << 20;
  HugeRom rom(static_cast<uint8_t*>(std::aligned_alloc(align, (bytes + align - 1) / align * align)));
  if (!rom) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(rom.get(), bytes, MADV_HUGEPAGE);
#endif
  return rom;
}

}  // namespace bench
