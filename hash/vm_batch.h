// The machine for a batch of salts: up to one lane kernel's width of machines,
// run side by side against one ROM.
//
// Each machine gives exactly the digest run_vm gives for its salt. They run in
// lock step, instruction by instruction, so that the ROM reads of different
// machines are in flight together: one machine alone spends much of its time
// waiting on its data-dependent reads, and reads of independent machines can
// overlap where the reads of one cannot.
#ifndef VELQUOR_HASH_VM_BATCH_H
#define VELQUOR_HASH_VM_BATCH_H

#include <stdint.h>

#include "hash/lanes.h"

namespace velquor {

// For k < count (at most kernel.lanes): out + 64k receives run_vm(rom, rom_len,
// salts[k], salt_lens[k]). Same preconditions as run_vm.
void run_vm_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                  const uint32_t salt_lens[], uint32_t count, uint8_t* out);

}  // namespace velquor

#endif
