// Compiling one instruction of the compiled machine (hash/vm_jit.h), and a
// pass compiled step by step.
//
// Compiling is integer work (loads, table lookups, stores) and the BLAKE2b
// chain that writes the programs is vector work, so the two can share a core:
// a lane kernel given a CompileJob calls it between its rounds, and the job
// compiles the instructions the chain has already written whole. This header
// is therefore included by the lane kernels as well as by the compiler; it
// emits nothing itself and holds no state of its own.
//
// Rule: no function here has an out-of-line copy with external linkage. The
// lane kernels are compiled with AVX2 or AVX-512 enabled; an inline function
// they emitted as a weak symbol could be the copy the linker keeps for every
// caller, and would then run AVX-512 code on a CPU without it. Free functions
// are therefore static, members always inlined (tests/hash checks the kernel
// objects of an unoptimised build).
#ifndef VELQUOR_HASH_VM_JIT_COMPILE_H
#define VELQUOR_HASH_VM_JIT_COMPILE_H

#include <stdint.h>

#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/vm_instruction.h"

namespace velquor::jit {

// Machines compiled into one stretch of code. Rule: each keeps X in
// registers: in four 16-byte ones (x86-64 has sixteen) for groups of up to
// XMM_GROUP, in one 64-byte register of AVX-512 for larger groups (used only
// where the CPU runs AVX-512, see max_group in hash/vm_jit.h).
inline constexpr uint32_t XMM_GROUP = 4;
inline constexpr uint32_t MAX_GROUP = 8;
// Code of every compiled instruction: the 5-byte call of its fetch routine,
// then its piece padded to 16 bytes. Rule: >= longest_instruction().
inline constexpr uint32_t INSTRUCTION_CODE = 5 + 16;
// Code that steps to the next instruction after each one of every machine:
// add r12, 24.
inline constexpr uint32_t STEP_CODE = 4;
inline constexpr uint8_t STEP_BYTES[STEP_CODE] = {0x49, 0x83, 0xC4, config::INSTRUCTION_SIZE};
// Code of instruction i of every machine of a group, and the step after it.
static constexpr uint32_t row_code(uint32_t count) { return count * INSTRUCTION_CODE + STEP_CODE; }

// An instruction as the compiled code reads it: the machine's own fields
// (hash/vm_instruction.h), and in bits the machine ignores what the compiler
// adds: the operand bytes cleared above their low five bits (the register
// numbers), and bytes 5 to 11.
using instruction::DST;
using instruction::FLAGS;
using instruction::KEY_A;
using instruction::KEY_B;
using instruction::OPCODE;
using instruction::SRC_A;
using instruction::SRC_B;
inline constexpr uint8_t WORD_A = 5, WORD_B = 6;  // byte offsets of the words the read counter picks, 0 .. 56
inline constexpr uint8_t AHEAD_REG = 7;           // the far prefetch of this step: a later instruction's register
inline constexpr uint8_t AHEAD_KEY = 8;           // and key for its first line (little-endian, 4 bytes)
static_assert(SRC_B < WORD_A && AHEAD_KEY + 4 <= KEY_A, "the compiler's bytes are the ignored ones, 5 to 11");
// Instructions after an instruction whose bytes compiling it reads (the far
// prefetch looks at the one JIT_FAR_AHEAD on, or the one after; wide groups
// look less far).
inline constexpr uint32_t LOOKS_AHEAD = config::JIT_FAR_AHEAD + 1;

// How far ahead a group's code prefetches (config.h): in instructions of each
// machine, fewer for a wide group, whose other machines run in between.
struct Ahead {
  uint32_t far, near;
};
static constexpr Ahead ahead_for(uint32_t count) {
  return count > XMM_GROUP ? Ahead{config::JIT_WIDE_FAR_AHEAD, config::JIT_WIDE_NEAR_AHEAD}
                           : Ahead{config::JIT_FAR_AHEAD, config::JIT_NEAR_AHEAD};
}

// The piece of a compiled instruction after the call of its fetch routine:
// the operation, or a call of its shared copy, then the store of the result.
inline constexpr uint32_t PIECE = 16;
struct Piece {
  alignas(16) uint8_t bytes[PIECE];
  uint32_t len;
  uint32_t call_at;   // where the call's 32-bit displacement goes; store_at when there is no call
  uint32_t shared;    // which shared copy it calls
  uint32_t store_at;  // where the result's offset from rdi goes (the destination register)
};

// Shared copies of the called operations: division, remainder, square root, mix.
inline constexpr uint32_t SHARED = 4;

// Where the routines of a group size sit in the code buffer.
struct Layout {
  uint32_t shared[SHARED];
  uint32_t fetch[MAX_GROUP][4][2];  // by machine, flags AND 3, near prefetch
  uint32_t entry;                   // where compiled instructions begin
};

// Compiles instruction i (at ins) of one machine into the slot `here` bytes
// into the code buffer at base; row is the machine's pieces by opcode, fetch
// its fetch routines, regs the offset of its registers from rdi. The read
// counter and the trace word advance past the instruction.
static VELQUOR_INLINE void compile_instruction(uint8_t* ins, uint32_t i, const Piece* row, const uint32_t (&fetch)[4][2],
                                        const uint32_t (&shared)[SHARED], uint32_t regs, uint8_t* base,
                                        uint32_t here, uint32_t& reads, uint64_t& trace, Ahead ahead) {
  // The register numbers, bytes 2 to 4, AND 31 (flags and opcode as they are).
  uint32_t fields;
  VELQUOR_MEMCPY(&fields, ins + FLAGS, 4);
  const uint32_t flags = fields & instruction::FROM_ROM;
  // (the register bytes AND REGISTER_BITS, little-endian in `fields`)
  static_assert(instruction::REGISTER_BITS == 0x1f && FLAGS + 1 == DST && DST + 1 == SRC_A);
  fields &= 0x1f1f1fffu;
  VELQUOR_MEMCPY(ins + FLAGS, &fields, 4);
  ins[WORD_A] = uint8_t(8 * (reads % config::LINE_WORDS));
  reads += flags & instruction::A_FROM_ROM;
  ins[WORD_B] = uint8_t(8 * (reads % config::LINE_WORDS));
  reads += flags >> 1;
  // The far prefetch: the first line of the instruction ahead.far on, or
  // of the one after it when that one reads nothing (a prefetch for it
  // would fetch a line nobody reads).
  const uint8_t* later = ins + ahead.far * config::INSTRUCTION_SIZE;
  later += (instruction::flags(later) & instruction::FROM_ROM) == 0 ? config::INSTRUCTION_SIZE : 0;
  const uint32_t later_b = 1 - instruction::a_from_rom(later);  // its first line is B's
  ins[AHEAD_REG] = later[SRC_A + later_b] & instruction::REGISTER_BITS;
  const uint32_t ahead_key = load32_be(later + KEY_A + (KEY_B - KEY_A) * later_b);
  VELQUOR_MEMCPY(ins + AHEAD_KEY, &ahead_key, 4);

  // Whether the instruction ahead.near on reads both operands from the
  // ROM; near the end, a later instruction that does not exist does not.
  const uint32_t near = i + ahead.near < config::INSTRUCTIONS &&
                        (instruction::flags(ins + ahead.near * config::INSTRUCTION_SIZE) & instruction::FROM_ROM) ==
                            instruction::FROM_ROM;
  const Piece& piece = row[instruction::opcode(ins) & 15];
  uint8_t* const at = base + here;
  const uint32_t fetch_rel = fetch[flags][near] - (here + 5);
  at[0] = 0xE8;  // call the fetch routine
  VELQUOR_MEMCPY(at + 1, &fetch_rel, 4);
  VELQUOR_MEMCPY(at + 5, piece.bytes, PIECE);
  // The call of the shared operation (a piece without one has call_at at
  // store_at, and the store's offset written next replaces this).
  const uint32_t shared_rel = shared[piece.shared] - (here + 5 + piece.call_at + 4);
  VELQUOR_MEMCPY(at + 5 + piece.call_at, &shared_rel, 4);
  const uint32_t store_disp = regs + 8 * (fields >> 8 * (DST - FLAGS) & instruction::REGISTER_BITS);
  VELQUOR_MEMCPY(at + 5 + piece.store_at, &store_disp, 4);
  trace = trace_step(trace, i, instruction::opcode(ins));
}

// A pass of a group compiled one instruction at a time, in the order the
// code runs them (instruction i of every machine, then i + 1), so that it can
// trail the chain that writes the programs: an instruction is compiled only
// once it and the LOOKS_AHEAD after it are written in every program.
struct CompileJob {
  const Piece (*rows)[16] = nullptr;  // the pieces, by machine
  const Layout* layout = nullptr;
  uint8_t* base = nullptr;      // the code buffer, writable
  uint8_t* programs = nullptr;  // the first program; the others follow, PROGRAM_SIZE apart
  uint32_t count = 0;           // machines
  uint32_t first = 0;           // where the first instruction's code goes
  uint32_t regs[MAX_GROUP] = {};
  uint32_t reads[MAX_GROUP] = {};
  uint64_t trace[MAX_GROUP] = {};
  uint32_t next = 0;     // the instruction compiled next
  uint32_t machine = 0;  // and the machine
  uint32_t written = 0;  // instructions written whole in every program

  // A job with nothing to compile (for running a kernel's compiling entry alone).
  VELQUOR_INLINE static CompileJob idle() {
    CompileJob job;
    job.next = config::INSTRUCTIONS;
    return job;
  }

  // The chain has written `bytes` of every program.
  VELQUOR_INLINE void wrote(uint32_t bytes) { written = bytes / config::INSTRUCTION_SIZE; }

  // Compiles one instruction if the chain has written what it reads; called
  // between the chain's rounds.
  VELQUOR_INLINE void between_rounds() {
    if (next + LOOKS_AHEAD < written) compile_one();
  }

  VELQUOR_INLINE void compile_one() {
    const uint32_t k = machine;
    const uint32_t row = row_code(count);
    compile_instruction(programs + k * config::PROGRAM_SIZE + next * config::INSTRUCTION_SIZE, next, rows[k],
                        layout->fetch[k], layout->shared, regs[k], base, first + next * row + k * INSTRUCTION_CODE,
                        reads[k], trace[k], ahead_for(count));
    if (++machine == count) {
      VELQUOR_MEMCPY(base + first + next * row + count * INSTRUCTION_CODE, STEP_BYTES, STEP_CODE);
      machine = 0;
      ++next;
    }
  }

  // The rest, once every program is written whole.
  VELQUOR_INLINE void finish() {
    while (next < config::INSTRUCTIONS) compile_one();
  }
};

}  // namespace velquor::jit

#endif
