#include "hash/vm_batch.h"

#include "hash/vm.h"

namespace velquor {

void run_vm_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                  const uint32_t salt_lens[], uint32_t count, uint8_t* out) {
  (void)kernel;
  for (uint32_t k = 0; k < count; ++k) run_vm(rom, rom_len, salts[k], salt_lens[k], out + 64 * k);
}

}  // namespace velquor
