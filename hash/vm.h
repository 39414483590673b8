// run_vm: the velquor virtual machine.
//
// From a salt (its first 96 bytes) the machine derives 32 registers and a
// program seed; in each of two passes it generates a 256-instruction program
// with expand and runs it, fetching operands from data-dependent 64-byte lines
// of the ROM; it hashes its final state into 64 bytes. The trace word T, the
// memory accumulator X and the read counter t run on across both passes.
#ifndef VELQUOR_HASH_VM_H
#define VELQUOR_HASH_VM_H

#include <stdint.h>

namespace velquor {

// Preconditions, not checked here (the entry points check them): 64 <= rom_len
// <= 2^31, the whole ROM readable, out has room for 64 bytes. salt may be null
// when salt_len is 0.
void run_vm(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len, uint8_t out[64]);

// What the machine does, step by step, as its hooks see it (the tests' tracer,
// hash/test_views.h): the production run_vm is the same code with the hooks
// compiled out.
struct VmRead {
  uint32_t pass;     // 0 or 1
  uint32_t index;    // instruction position in the pass's program
  char operand;      // 'A' or 'B'
  uint32_t address;  // the masked, line-aligned address the instruction asked for
  uint32_t line;     // where the line was read: address, or 0 if it ran past the ROM
  uint32_t counter;  // the read counter t before this read
  uint64_t word;     // the big-endian word t mod 8 of the line
};

struct VmStep {
  uint32_t pass;
  uint32_t index;
  const uint8_t* instruction;  // the 24 instruction bytes
  const uint64_t* registers;   // all 32 registers before the destination is written
  uint64_t a, b, result;
  uint64_t trace_before, trace_after;
};

}  // namespace velquor

#endif
