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
// XMM_GROUP; for larger groups in one 64-byte register of AVX-512, or in two
// 32-byte ones of AVX2 (all sixteen for MAX_GROUP machines), used only where
// the CPU runs them (see max_group in hash/vm_jit.h). MAX_GROUP is also the
// most machines one CompileJob compiles.
inline constexpr uint32_t XMM_GROUP = 4;
inline constexpr uint32_t MAX_GROUP = 8;
// A streamed group: X of its machines in zmm0 onwards, compiled as STREAMS
// streams of MAX_GROUP machines (see StreamRows). Rule: STREAMS * MAX_GROUP
// <= 32, the zmm registers of AVX-512.
inline constexpr uint32_t STREAMS = config::STREAMS;
inline constexpr uint32_t STREAMED_GROUP = STREAMS * MAX_GROUP;
// Where a group keeps X, by index into the templates.
enum XKind : uint32_t { X_IN_XMM, X_IN_ZMM, X_IN_YMM, X_KINDS };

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
  // (By arithmetic: as a conditional, compilers emit a branch, taken at random.)
  const uint32_t reads_nothing = 1 ^ (((instruction::flags(later) & instruction::FROM_ROM) + 3) >> 2);
  later += config::INSTRUCTION_SIZE * reads_nothing;
  const uint32_t later_b = 1 - instruction::a_from_rom(later);  // its first line is B's
  reg = later[SRC_A + later_b] & instruction::REGISTER_BITS;
  key = load32_be(later + KEY_A + (KEY_B - KEY_A) * later_b);
}

// A compiled instruction is straight code put together from two segments, in
// the order it runs: its reads (the far prefetch, operand A, operand B), then
// its operation with the store of its result and, where it applies, the near
// prefetch of a later instruction. Each segment is a template copied whole,
// COPY bytes whatever its length, with the instruction's register offsets,
// keys and read words patched in at offsets the template records; the next
// segment goes `len` bytes on and overwrites what the copy wrote past the
// end. A template with fewer patches than its kind aims the rest at `len`,
// which the next copy overwrites too. So compiling is two copies and stores at
// computed places, with no branch on the random opcodes and flags (a branch on
// them would mispredict as often as an interpreter's).
template <uint32_t COPY, uint32_t PATCHES>
struct Segment {
  alignas(64) uint8_t bytes[COPY];
  uint32_t len;
  uint32_t at[PATCHES];
};
inline constexpr uint32_t READS_COPY = 128, OPERATION_COPY = 128;
// Bytes of the longest compiled instruction. Rule: >= longest_instruction().
inline constexpr uint32_t INSTRUCTION_CODE = 240;

// Patches of the reads segment, and of the operation segment.
enum : uint32_t { FAR_REG, FAR_KEY, A_REG, A_KEY, A_WORD, B_REG, B_KEY, B_WORD, READS_PATCHES };
enum : uint32_t {
  OPERATION_CALL,
  OPERATION_STORE,
  NEAR_REG_A,
  NEAR_KEY_A,
  NEAR_WORD_A,
  NEAR_REG_B,
  NEAR_KEY_B,
  OPERATION_PATCHES
};
// The far prefetch opens every reads segment, so its patches sit at fixed
// offsets (templates_fit() checks them).
inline constexpr uint32_t FAR_REG_AT = 2, FAR_KEY_AT = 7;
using ReadsSegment = Segment<READS_COPY, READS_PATCHES>;
using OperationSegment = Segment<OPERATION_COPY, OPERATION_PATCHES>;

// The reads segments of one kind of group (XKind): by machine, then by the flags' two bits (A from the ROM,
// B from the ROM; B's address takes A's word when both are).
struct Reads {
  ReadsSegment of[STREAMED_GROUP][4];
};

// Every template, built once (vm_jit_x86.cpp).
struct Templates {
  Reads reads[X_KINDS];                   // by where the group keeps X
  OperationSegment operation[2][16];      // by whether a near prefetch follows, then opcode byte AND 15
};

// Shared copies of the called operations: division, remainder, square root,
// mix, and the square root of groups that keep X in 32-byte registers.
inline constexpr uint32_t SHARED = 5;
// The one the compiled code calls rather than copies: the square root, which
// is long and borrows a vector register (all of it where X is in YMM ones).
inline constexpr uint32_t CALLED_SHARED = 2, CALLED_SHARED_YMM = 4;

// Where the routines of a group size sit in the code buffer.
struct Layout {
  uint32_t shared[SHARED];
  uint32_t entry;  // where compiled instructions begin
};

// A segment is copied in 64-byte vectors inside the AVX-512 kernel (a plain
// copy of its size, compilers emit in 16-byte moves whatever the vectors),
// else in 16-byte ones: 32-byte copies inside the AVX2 kernel compiled a
// little faster but the code then ran slower (bench/RESULTS.md).
#if defined(__AVX512F__)
inline constexpr uint32_t COPY_CHUNK = 64;
#else
inline constexpr uint32_t COPY_CHUNK = 16;
#endif
#if defined(__GNUC__)
typedef uint8_t CopyChunk __attribute__((vector_size(COPY_CHUNK), aligned(1)));
#else
struct CopyChunk {
  uint8_t b[COPY_CHUNK];
};
#endif
template <uint32_t COPY, uint32_t PATCHES>
static VELQUOR_INLINE void put_segment(uint8_t* p, const Segment<COPY, PATCHES>& s) {
  static_assert(COPY % COPY_CHUNK == 0 && COPY / COPY_CHUNK <= 8, "whole chunks");
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
  for (uint32_t at = 0; at < COPY; at += COPY_CHUNK) {
    CopyChunk c;
    VELQUOR_MEMCPY(&c, s.bytes + at, COPY_CHUNK);
    VELQUOR_MEMCPY(p + at, &c, COPY_CHUNK);
  }
}
static VELQUOR_INLINE void patch32(uint8_t* p, uint32_t v) { VELQUOR_MEMCPY(p, &v, 4); }

// What an instruction's code prefetches: the far tier's guessed first line of
// the instruction ahead.far on, from the registers as they are now; and,
// where the instruction ahead.near on reads both operands from the ROM
// (`near`), its B line, from the word its A line (far prefetched a while
// ago) yields. Near the end, a later instruction that does not exist reads
// nothing.
struct Prefetches {
  uint32_t far_reg, far_key;
  uint32_t near;
  uint32_t near_reg_a, near_key_a, near_word, near_reg_b, near_key_b;
};
// For instruction i at ins, with `after` the machine's reads once it has run.
static VELQUOR_INLINE Prefetches prefetches_of(const uint8_t* ins, uint32_t i, uint32_t after, Ahead ahead) {
  Prefetches f;
  first_line_of(ins + ahead.far * config::INSTRUCTION_SIZE, f.far_reg, f.far_key);
  const uint8_t* const soon = ins + ahead.near * config::INSTRUCTION_SIZE;
  uint32_t soon_reads = after;
  for (uint32_t m = 1; m < ahead.near; ++m) soon_reads += instruction::rom_reads(ins + m * config::INSTRUCTION_SIZE);
  f.near = uint32_t(i + ahead.near < config::INSTRUCTIONS) &
           uint32_t((instruction::flags(soon) & instruction::FROM_ROM) == instruction::FROM_ROM);
  f.near_reg_a = instruction::src_a(soon);
  f.near_key_a = instruction::key_a(soon);
  f.near_word = 8 * (soon_reads % config::LINE_WORDS) + 4;  // the word's low half
  f.near_reg_b = instruction::src_b(soon);
  f.near_key_b = instruction::key_b(soon);
  return f;
}

// A streamed group's streams. Its code runs row by row (instruction i of
// every machine, then i + 1), but each stream's rows (those of one kernel
// batch's machines) are compiled beside the chain that writes their
// programs, into a stretch of the buffer of its own, so that every compile
// step stays as cheap as a group of MAX_GROUP's. The streams' rows are then
// joined by jumps: row i of stream s ends in a jump to row i of stream s + 1,
// the last stream's back to the first's row i + 1. A stream is compiled whole
// before the next starts, so each stream aims the jumps into its rows as it
// writes them. Taken jumps to code just written are predicted wrong once
// each; on a ROM that spills the caches the waits that more machines hide
// are far larger (bench/RESULTS.md).
inline constexpr uint8_t JMP_REL32 = 0xE9;
inline constexpr uint32_t ROW_JUMP = 5;  // jmp rel32
struct StreamRows {
  uint32_t start[config::INSTRUCTIONS];           // where the first stream's row i begins (from 1 on)
  uint32_t jump[STREAMS][config::INSTRUCTIONS];   // where the displacement of stream s's row-i jump is
};

// A pass of a group compiled one instruction at a time, in the order the
// code runs them (instruction i of every machine, then i + 1): each
// instruction's code follows the one before it. A job can trail the chain
// that writes the programs: an instruction is compiled only once it and the
// LOOKS_AHEAD after it are written in every program.
struct CompileJob {
  const Templates* templates = nullptr;
  const ReadsSegment (*reads_of)[4] = nullptr;  // the group kind's, from the job's first machine on
  uint8_t* base = nullptr;             // the code buffer, writable
  const uint8_t* programs = nullptr;   // the first program; the others follow, PROGRAM_SIZE apart
  uint32_t count = 0;                  // machines
  uint32_t here = 0;                   // where the next instruction's code goes
  uint32_t called = 0;                 // where the called operation is
  uint32_t regs[MAX_GROUP] = {};       // each machine's registers, as offsets from rdi
  uint32_t reads[MAX_GROUP] = {};
  uint64_t trace[MAX_GROUP] = {};
  uint32_t stream = 0;         // in a streamed group, 1 + the stream's index; else 0
  StreamRows* rows = nullptr;  // a streamed group's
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

  // Whether the chain has written what compiling the next instruction reads.
  VELQUOR_INLINE bool ready() const { return next + LOOKS_AHEAD < written; }

  // Compiles one instruction if it is ready; called between the chain's rounds.
  VELQUOR_INLINE void between_rounds() {
    if (ready()) compile_one();
  }

  // Compiles instruction `next` of machine `machine`; its read counter and
  // trace word advance past it.
  VELQUOR_INLINE void compile_one() {
    const uint32_t k = machine;
    const uint32_t i = next;
    const uint8_t* const ins = programs + k * config::PROGRAM_SIZE + i * config::INSTRUCTION_SIZE;
    const uint32_t r = regs[k];
    const uint32_t flags = instruction::flags(ins) & instruction::FROM_ROM;
    const uint32_t from_a = flags & instruction::A_FROM_ROM, from_b = flags >> 1;
    const uint32_t word_a = 8 * (reads[k] % config::LINE_WORDS);
    const uint32_t word_b = 8 * ((reads[k] + from_a) % config::LINE_WORDS);
    const uint32_t after = reads[k] + from_a + from_b;
    reads[k] = after;
    const Prefetches f = prefetches_of(ins, i, after, ahead_for(count));
    const uint32_t code = instruction::opcode(ins) & 15;
    const uint32_t start = here;
    const Templates& t = *templates;
    const ReadsSegment& rs = reads_of[k][flags];
    const OperationSegment& o = t.operation[f.near][code];

    // The reads. (Operand B from the ROM takes A's word into its address
    // only when A came from the ROM: the template of both flags does.)
    uint8_t* const p = base + start;
    put_segment(p, rs);
    patch32(p + FAR_REG_AT, r + 8 * f.far_reg);
    patch32(p + FAR_KEY_AT, f.far_key);
    patch32(p + rs.at[A_REG], r + 8 * instruction::src_a(ins));
    patch32(p + rs.at[A_KEY], instruction::key_a(ins));
    p[rs.at[A_WORD]] = uint8_t(word_a);
    patch32(p + rs.at[B_REG], r + 8 * instruction::src_b(ins));
    patch32(p + rs.at[B_KEY], instruction::key_b(ins));
    p[rs.at[B_WORD]] = uint8_t(word_b);

    // The operation and the near prefetch. The call's displacement first: an
    // operation without a call has it at the store's offset, which the
    // store's patch then overwrites.
    const uint32_t at = start + rs.len;
    uint8_t* const q = base + at;
    put_segment(q, o);
    patch32(q + o.at[OPERATION_CALL], called - (at + o.at[OPERATION_CALL] + 4));
    patch32(q + o.at[OPERATION_STORE], r + 8 * instruction::dst(ins));
    patch32(q + o.at[NEAR_REG_A], r + 8 * f.near_reg_a);
    patch32(q + o.at[NEAR_KEY_A], f.near_key_a);
    q[o.at[NEAR_WORD_A]] = uint8_t(f.near_word);
    patch32(q + o.at[NEAR_REG_B], r + 8 * f.near_reg_b);
    patch32(q + o.at[NEAR_KEY_B], f.near_key_b);
    here = at + o.len;

    trace[k] = trace_step(trace[k], i, instruction::opcode(ins));
    if (++machine == count) {
      machine = 0;
      if (stream != 0) end_row(i);
      ++next;
    }
  }

  // The jump at the end of row i of a stream (see StreamRows), and the
  // previous stream's jump into this stream's row i + 1.
  VELQUOR_INLINE void end_row(uint32_t i) {
    const uint32_t s = stream - 1;
    const bool last_row = i + 1 == config::INSTRUCTIONS;
    if (s + 1 < STREAMS) {
      // To the next stream's row i, aimed when that row is compiled.
      base[here] = JMP_REL32;
      rows->jump[s][i] = here + 1;
      here += ROW_JUMP;
    } else if (!last_row) {
      // Back to the first stream's row i + 1.
      base[here] = JMP_REL32;
      patch32(base + here + 1, rows->start[i + 1] - (here + ROW_JUMP));
      here += ROW_JUMP;
    }
    if (last_row) return;
    if (s == 0) rows->start[i + 1] = here;
    if (s > 0) patch32(base + rows->jump[s - 1][i + 1], here - (rows->jump[s - 1][i + 1] + 4));
  }

  // The rest, once every program is written whole.
  VELQUOR_INLINE void finish() {
    while (next < config::INSTRUCTIONS) compile_one();
  }
};

}  // namespace velquor::jit

#endif
