// The machine for a batch of salts: up to one lane kernel's width of machines
// against one ROM, their BLAKE2b chains in the kernel's lanes. Each machine
// gives exactly the digest run_vm gives for its salt.
#ifndef VELQUOR_HASH_VM_BATCH_H
#define VELQUOR_HASH_VM_BATCH_H

#include <stdint.h>

#include "hash/config.h"
#include "hash/lanes.h"
#include "hash/vm_jit.h"

namespace velquor {

// For k < count (at most kernel.lanes): out + 64k receives run_vm(rom, rom_len,
// salts[k], salt_lens[k]). Same preconditions as run_vm. interleave: how many
// machines run their programs in lock step (1, 2, 4 or 8; other values round
// down); only speed depends on it, and tests and benchmarks try every width.
// With code, and when jit::can_compile says so, the programs run compiled
// (hash/vm_jit.h); interleave then does not matter, and group caps the
// machines of one compiled group (0, or more than jit::max_group(): the most
// this CPU runs). A batch that fits one group is compiled beside the chain
// that writes its programs; a larger one group after group once written.
void run_vm_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                  const uint32_t salt_lens[], uint32_t count, uint8_t* out,
                  uint32_t interleave = config::INTERLEAVE, const CodeBuffer* code = nullptr, uint32_t group = 0);

// Whether this kernel's batches can pair up into streamed groups
// (jit::STREAMED_GROUP machines, jit::STREAMS kernel batches) on this CPU, and whether
// they do for this ROM and code buffer.
bool streams_possible(const LaneKernel& kernel);
bool runs_streamed(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const CodeBuffer* code);

// For k < jit::STREAMED_GROUP: out + 64k receives run_vm(rom, rom_len, salts[k],
// salt_lens[k]), as run_vm_batch gives it. Where runs_streamed says so, the
// kernel batches' programs run as one streamed group, else batch by batch.
void run_vm_streamed_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len,
                           const uint8_t* const salts[], const uint32_t salt_lens[], uint8_t* out,
                           const CodeBuffer* code);

// The admission check of compiled code: true when a full batch of
// kernel.lanes machines (compiled as the batch machine compiles it, so in the
// widest groups this CPU runs, beside the kernel's chain where the batch
// fits one group), and where streams_possible a streamed group of two
// batches, gives the interpreter's outputs on a small ROM. Uses
// `code`, which no other pass may use meanwhile, and a 16 KiB static ROM, so
// one call at a time.
bool compiled_code_agrees(const LaneKernel& kernel, const CodeBuffer& code);

}  // namespace velquor

#endif
