// One instruction of the machine as every executor reads it: the interpreter
// (vm_impl.h), the batch interpreter (vm_batch.cpp) and the compiler
// (vm_jit_compile.h, vm_jit_x86.cpp). The layout, the trace formula and where
// a line past the end of the ROM is read are written here and nowhere else.
//
// 24 bytes:
//   0        opcode: the low four bits select the operation, the whole byte
//            enters the trace word
//   1        flags: bit 0, A is read from the ROM; bit 1, B is; others ignored
//   2, 3, 4  destination, source A, source B: register number = byte AND 31
//   5 .. 11  ignored
//   12 .. 15 key A: of the big-endian 64-bit key at 8 only these low 32 bits
//            take part
//   16 .. 19 ignored; 20 .. 23 key B, the same way
//
// Included by the lane kernels (through vm_jit_compile.h), which are compiled
// with vector flags: nothing here may have an out-of-line copy with external
// linkage, so the functions are static and always inlined.
#ifndef VELQUOR_HASH_VM_INSTRUCTION_H
#define VELQUOR_HASH_VM_INSTRUCTION_H

#include <stdint.h>

#include "hash/bytes.h"
#include "hash/config.h"

namespace velquor::instruction {

// Byte offsets of the fields.
inline constexpr uint8_t OPCODE = 0, FLAGS = 1, DST = 2, SRC_A = 3, SRC_B = 4;
inline constexpr uint8_t KEY_A = 12, KEY_B = 20;
static_assert(KEY_B + 4 == config::INSTRUCTION_SIZE && SRC_B == SRC_A + 1 && KEY_B == KEY_A + 8,
              "B's fields follow A's at fixed distances (the compiler picks one by arithmetic)");

// Bits of the flags byte.
inline constexpr uint8_t A_FROM_ROM = 1, B_FROM_ROM = 2;
inline constexpr uint8_t FROM_ROM = A_FROM_ROM | B_FROM_ROM;

// The register number a byte names.
inline constexpr uint32_t REGISTER_BITS = config::REGISTERS - 1;
// An address masked to the start of its line (before M is applied as well).
inline constexpr uint32_t LINE_BITS = ~(config::LINE_SIZE - 1);

static VELQUOR_INLINE uint8_t opcode(const uint8_t* ins) { return ins[OPCODE]; }
static VELQUOR_INLINE uint32_t flags(const uint8_t* ins) { return ins[FLAGS]; }
// 1 when the operand is read from the ROM, else 0 (a number, so that callers
// can count reads and select without a branch).
static VELQUOR_INLINE uint32_t a_from_rom(const uint8_t* ins) { return ins[FLAGS] & A_FROM_ROM; }
static VELQUOR_INLINE uint32_t b_from_rom(const uint8_t* ins) { return (ins[FLAGS] >> 1) & 1; }
static VELQUOR_INLINE uint32_t rom_reads(const uint8_t* ins) { return a_from_rom(ins) + b_from_rom(ins); }

static VELQUOR_INLINE uint32_t dst(const uint8_t* ins) { return ins[DST] & REGISTER_BITS; }
static VELQUOR_INLINE uint32_t src_a(const uint8_t* ins) { return ins[SRC_A] & REGISTER_BITS; }
static VELQUOR_INLINE uint32_t src_b(const uint8_t* ins) { return ins[SRC_B] & REGISTER_BITS; }
static VELQUOR_INLINE uint32_t key_a(const uint8_t* ins) { return load32_be(ins + KEY_A); }
static VELQUOR_INLINE uint32_t key_b(const uint8_t* ins) { return load32_be(ins + KEY_B); }

}  // namespace velquor::instruction

namespace velquor {

// The trace word after instruction i (its position in the pass's program) of
// the given opcode byte, the whole byte.
static VELQUOR_INLINE uint64_t trace_step(uint64_t trace, uint32_t i, uint8_t opcode) {
  return rotl64(trace ^ (uint64_t(i) << 8) ^ opcode, 13);
}

// A ROM address as a read uses it: masked by M and aligned to its line.
static VELQUOR_INLINE uint32_t line_address(uint32_t address, uint32_t mask) {
  return address & mask & instruction::LINE_BITS;
}

// Where the line at such an address is read: the address, or 0 when the line
// would run past the end (only possible when the ROM length is not a power of
// two; the compiler runs only on ROMs where it never happens).
static VELQUOR_INLINE uint32_t line_start(uint32_t address, uint32_t rom_len) {
  return uint64_t(address) + config::LINE_SIZE > rom_len ? 0 : address;
}

static VELQUOR_INLINE const uint8_t* line_at(const uint8_t* rom, uint32_t rom_len, uint32_t address) {
  return rom + line_start(address, rom_len);
}

}  // namespace velquor

#endif
