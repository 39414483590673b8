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

using instruction::DST;
using instruction::FLAGS;
using instruction::KEY_A;
using instruction::KEY_B;
using instruction::OPCODE;
using instruction::SRC_A;
using instruction::SRC_B;
// Instructions after an instruction whose bytes compiling it reads (the far
// prefetch looks at the one the far distance on, or the one after).
inline constexpr uint32_t LOOKS_AHEAD =
    (config::JIT_FAR_AHEAD > config::JIT_WIDE_FAR_AHEAD ? config::JIT_FAR_AHEAD : config::JIT_WIDE_FAR_AHEAD) + 1;

// How far ahead a group's code prefetches (config.h): in instructions of each
// machine, fewer for a wide group, whose other machines run in between.
struct Ahead {
  uint32_t far, near;
};
static constexpr Ahead ahead_for(uint32_t count) {
  return count > XMM_GROUP ? Ahead{config::JIT_WIDE_FAR_AHEAD, config::JIT_WIDE_NEAR_AHEAD}
                           : Ahead{config::JIT_FAR_AHEAD, config::JIT_NEAR_AHEAD};
}

// The register number and key of the first line an instruction at `later`
// reads, or of the next instruction's when that one reads nothing (a
// prefetch for it would fetch a line nobody reads).
static VELQUOR_INLINE void first_line_of(const uint8_t* later, uint32_t& reg, uint32_t& key) {
  later += (instruction::flags(later) & instruction::FROM_ROM) == 0 ? config::INSTRUCTION_SIZE : 0;
  const uint32_t later_b = 1 - instruction::a_from_rom(later);  // its first line is B's
  reg = later[SRC_A + later_b] & instruction::REGISTER_BITS;
  key = load32_be(later + KEY_A + (KEY_B - KEY_A) * later_b);
}

// A compiled instruction is straight code put together from segments, in the
// order it runs: the far prefetch, the near prefetch (only where it applies),
// operand A, operand B, and the operation with the store of its result. Each
// segment is a template copied whole, COPY bytes whatever its length, with
// the instruction's register offsets, keys and read words patched in at
// offsets the template records; the next segment goes `len` bytes on and
// overwrites what the copy wrote past the end. A template with fewer patches
// than PATCHES aims the rest at `len`, which the next copy overwrites too.
// So compiling is copies and stores at computed places, with no branch on the
// random opcodes and flags (a branch on them would mispredict as often as an
// interpreter's).
inline constexpr uint32_t PATCHES = 5;
template <uint32_t COPY>
struct Segment {
  alignas(16) uint8_t bytes[COPY];
  uint32_t len;
  uint32_t at[PATCHES];
};
inline constexpr uint32_t FAR_COPY = 24, NEAR_COPY = 48, OPERAND_COPY = 64, OPERATION_COPY = 80;
// Bytes of the longest compiled instruction. Rule: >= longest_instruction().
inline constexpr uint32_t INSTRUCTION_CODE = 240;

// Patches of the prefetch segments, and of the operands and the operation.
enum : uint32_t { FAR_REG = 0, FAR_KEY = 1 };
enum : uint32_t { NEAR_REG_A = 0, NEAR_KEY_A = 1, NEAR_WORD_A = 2, NEAR_REG_B = 3, NEAR_KEY_B = 4 };
enum : uint32_t { OPERAND_REG = 0, OPERAND_KEY = 1, OPERAND_WORD = 2 };
enum : uint32_t { OPERATION_CALL = 0, OPERATION_STORE = 1 };

// The operand segments of one kind of group (X in XMM registers or in one
// 64-byte register): by machine, then for A: register, ROM; for B:
// register, ROM, ROM with A's word in the address.
struct Operands {
  Segment<OPERAND_COPY> a[MAX_GROUP][2];
  Segment<OPERAND_COPY> b[MAX_GROUP][3];
};

// Every template, built once (vm_jit_x86.cpp).
struct Templates {
  Segment<FAR_COPY> far;
  Segment<NEAR_COPY> near;
  Operands operands[2];  // by whether the group is wide
  Segment<OPERATION_COPY> operation[16];  // by opcode byte AND 15
};

// Shared copies of the called operations: division, remainder, square root, mix.
inline constexpr uint32_t SHARED = 4;
// The one the compiled code calls rather than copies: the square root, which
// is long and borrows a vector register.
inline constexpr uint32_t CALLED_SHARED = 2;

// Where the routines of a group size sit in the code buffer.
struct Layout {
  uint32_t shared[SHARED];
  uint32_t entry;  // where compiled instructions begin
};

template <uint32_t COPY>
static VELQUOR_INLINE uint8_t* put_segment(uint8_t* p, const Segment<COPY>& s) {
  VELQUOR_MEMCPY(p, s.bytes, COPY);
  return p;
}
static VELQUOR_INLINE void patch32(uint8_t* p, uint32_t v) { VELQUOR_MEMCPY(p, &v, 4); }

// A pass of a group compiled one instruction at a time, in the order the
// code runs them (instruction i of every machine, then i + 1): each
// instruction's code follows the one before it. A job can trail the chain
// that writes the programs: an instruction is compiled only once it and the
// LOOKS_AHEAD after it are written in every program.
struct CompileJob {
  const Templates* templates = nullptr;
  const Operands* operands = nullptr;  // the group's kind
  uint8_t* base = nullptr;             // the code buffer, writable
  const uint8_t* programs = nullptr;   // the first program; the others follow, PROGRAM_SIZE apart
  uint32_t count = 0;                  // machines
  uint32_t here = 0;                   // where the next instruction's code goes
  uint32_t called = 0;                 // where the called operation is
  uint32_t regs[MAX_GROUP] = {};       // each machine's registers, as offsets from rdi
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

  // Compiles instruction `next` of machine `machine`; its read counter and
  // trace word advance past it.
  VELQUOR_INLINE void compile_one() {
    const uint32_t k = machine;
    const uint32_t i = next;
    const Ahead ahead = ahead_for(count);
    const uint8_t* const ins = programs + k * config::PROGRAM_SIZE + i * config::INSTRUCTION_SIZE;
    const uint32_t r = regs[k];
    const uint32_t flags = instruction::flags(ins) & instruction::FROM_ROM;
    const uint32_t from_a = flags & instruction::A_FROM_ROM, from_b = flags >> 1;
    const uint32_t word_a = 8 * (reads[k] % config::LINE_WORDS);
    const uint32_t word_b = 8 * ((reads[k] + from_a) % config::LINE_WORDS);
    const uint32_t after = reads[k] + from_a + from_b;
    reads[k] = after;

    // The far prefetch: the first line of the instruction ahead.far on,
    // from the registers as they are now.
    uint32_t far_reg, far_key;
    first_line_of(ins + ahead.far * config::INSTRUCTION_SIZE, far_reg, far_key);

    // The near prefetch: where the instruction ahead.near on reads both
    // operands from the ROM, its B line, from the word its A line (far
    // prefetched a while ago) yields. Near the end, a later instruction that
    // does not exist reads nothing.
    const uint8_t* const soon = ins + ahead.near * config::INSTRUCTION_SIZE;
    uint32_t soon_reads = after;
    for (uint32_t m = 1; m < ahead.near; ++m) soon_reads += instruction::rom_reads(ins + m * config::INSTRUCTION_SIZE);
    const uint32_t near = i + ahead.near < config::INSTRUCTIONS &&
                          (instruction::flags(soon) & instruction::FROM_ROM) == instruction::FROM_ROM;

    const Templates& t = *templates;
    uint8_t* p = base + here;
    put_segment(p, t.far);
    patch32(p + t.far.at[FAR_REG], r + 8 * far_reg);
    patch32(p + t.far.at[FAR_KEY], far_key);
    p += t.far.len;

    put_segment(p, t.near);
    patch32(p + t.near.at[NEAR_REG_A], r + 8 * instruction::src_a(soon));
    patch32(p + t.near.at[NEAR_KEY_A], instruction::key_a(soon));
    p[t.near.at[NEAR_WORD_A]] = uint8_t(8 * (soon_reads % config::LINE_WORDS) + 4);  // the word's low half
    patch32(p + t.near.at[NEAR_REG_B], r + 8 * instruction::src_b(soon));
    patch32(p + t.near.at[NEAR_KEY_B], instruction::key_b(soon));
    p += near * t.near.len;

    const Segment<OPERAND_COPY>& a = operands->a[k][from_a];
    put_segment(p, a);
    patch32(p + a.at[OPERAND_REG], r + 8 * instruction::src_a(ins));
    patch32(p + a.at[OPERAND_KEY], instruction::key_a(ins));
    p[a.at[OPERAND_WORD]] = uint8_t(word_a);
    p += a.len;

    // (B from the ROM takes A's word into its address only when A came from the ROM.)
    const Segment<OPERAND_COPY>& b = operands->b[k][from_b * (1 + from_a)];
    put_segment(p, b);
    patch32(p + b.at[OPERAND_REG], r + 8 * instruction::src_b(ins));
    patch32(p + b.at[OPERAND_KEY], instruction::key_b(ins));
    p[b.at[OPERAND_WORD]] = uint8_t(word_b);
    p += b.len;

    // The call's displacement first: an operation without a call has it at
    // the store's offset, which the store's patch then overwrites.
    const Segment<OPERATION_COPY>& o = t.operation[instruction::opcode(ins) & 15];
    put_segment(p, o);
    const uint32_t at = uint32_t(p - base);
    patch32(p + o.at[OPERATION_CALL], called - (at + o.at[OPERATION_CALL] + 4));
    patch32(p + o.at[OPERATION_STORE], r + 8 * instruction::dst(ins));
    here = at + o.len;

    trace[k] = trace_step(trace[k], i, instruction::opcode(ins));
    if (++machine == count) {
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
