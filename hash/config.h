// Every size and count of the velquor hash, in one place.
//
// Each value carries the rule it must obey; the static_asserts below hold the
// rules together, so a changed value that breaks the machine fails to compile
// instead of silently producing a different (and useless) hash. The sizes of
// the machine are consensus: nodes and miners must agree on every one. The
// accepted lengths and the static buffers are the module's interface, and the
// prefetch distances change only speed.
#ifndef VELQUOR_HASH_CONFIG_H
#define VELQUOR_HASH_CONFIG_H

#include <stdint.h>

#include "hash/velquor.h"

namespace velquor::config {

// ROM the miner and the self-test build, as the public header gives it. Rule:
// a power of two within the ROM limits.
inline constexpr uint32_t ROM_SIZE = VELQUOR_ROM_SIZE;
// Shortest ROM the entry points accept. Rule: at least one whole line.
inline constexpr uint32_t ROM_MIN = 64;
// Longest ROM the entry points accept. Rule: its next power of two minus one fits the 32-bit address mask.
inline constexpr uint64_t ROM_MAX = uint64_t(1) << 31;
// Every byte of the output of a hash call whose lengths are out of range. Rule:
// 0xff, so that the output, read as a number, is the largest possible and meets no target.
inline constexpr uint8_t REJECTED_OUTPUT_BYTE = 0xff;
// Bytes of one ROM read. Rule: a power of two holding LINE_WORDS big-endian words.
inline constexpr uint32_t LINE_SIZE = 64;
// Words in a line; the read counter picks one. Rule: LINE_SIZE / 8, a power of two.
inline constexpr uint32_t LINE_WORDS = 8;

// BLAKE2b digest that feeds each link of the expansion chain. Rule: 64 (BLAKE2b-512).
inline constexpr uint32_t LINK_DIGEST = 64;
// Bytes each link writes: the first half of its digest. Rule: at most LINK_DIGEST.
inline constexpr uint32_t LINK_OUTPUT = 32;

// Salt bytes that take part in a hash; the rest are ignored. Rule: <= STATIC_SALT_SIZE.
inline constexpr uint32_t SALT_MAX = 96;
// Registers of the machine. Rule: a power of two (operands are a byte AND REGISTERS-1).
inline constexpr uint32_t REGISTERS = 32;
// Bytes of the salt expansion: every register, then the first 8 bytes of the program seed.
// Rule: REGISTERS * 8 + 8.
inline constexpr uint32_t SALT_EXPANSION = REGISTERS * 8 + 8;
// Bytes of a program seed. Rule: LINK_DIGEST (the pass summary digest is the next seed).
inline constexpr uint32_t PROGRAM_SEED = 64;
// Bytes of one instruction. Rule: holds opcode, flags, three operands and two 8-byte keys (>= 24).
inline constexpr uint32_t INSTRUCTION_SIZE = 24;
// Instructions in one program. Rule: <= 256, so that i * 256 and the opcode byte stay apart in the trace.
inline constexpr uint32_t INSTRUCTIONS = 256;
// Bytes of one program. Rule: INSTRUCTIONS * INSTRUCTION_SIZE, a whole number of links.
inline constexpr uint32_t PROGRAM_SIZE = INSTRUCTIONS * INSTRUCTION_SIZE;
// Passes of the machine, each with a fresh program. Rule: 2 (one summary between them).
inline constexpr uint32_t PASSES = 2;

// The trace word T serialised: 8 big-endian bytes then zeros. Rule: >= 8.
inline constexpr uint32_t TRACE_BLOCK = 64;
// Pass summary: trace block, the register sum (8 LE bytes), the pass number (4 LE bytes).
// Rule: TRACE_BLOCK + 12, and it fits one BLAKE2b block.
inline constexpr uint32_t SUMMARY_SIZE = TRACE_BLOCK + 8 + 4;
// Final block: trace block, memory accumulator (one line), read counter (4 LE bytes),
// registers (8 BE bytes each). Rule: TRACE_BLOCK + LINE_SIZE + 4 + REGISTERS * 8.
inline constexpr uint32_t FINAL_BLOCK = TRACE_BLOCK + LINE_SIZE + 4 + REGISTERS * 8;

// Static buffers of the host interface.
// Seeds the host may pass. Rule: <= STATIC_SALT_SIZE.
inline constexpr uint32_t STATIC_SEED_MAX = 256;
// g_salt: seed, salt or payload of the next call. Rule: >= SALT_MAX and >= STATIC_SEED_MAX.
inline constexpr uint32_t STATIC_SALT_SIZE = 1024;
// g_rom. Rule: ROM_SIZE, the only ROM a host needs.
inline constexpr uint32_t STATIC_ROM_SIZE = ROM_SIZE;

// Speed only: these change no result, only how far ahead ROM lines are prefetched.
// Instructions ahead whose first line is prefetched. Rule: > NEAR_AHEAD; guesses
// fail more often the farther ahead (about 1 - (31/32)^n), measured best at 8.
inline constexpr uint32_t FAR_AHEAD = 8;
// Instructions ahead whose lines, both of them, are prefetched again. Rule: >= 1.
inline constexpr uint32_t NEAR_AHEAD = 2;

// Compiled programs (speed only): how far ahead the compiled machine prefetches.
// Instructions ahead (of each machine) whose first line is guessed and
// prefetched. Rule: > JIT_NEAR_AHEAD; a guess fails about 1 - (31/32)^n of the
// time, and the line must arrive in time; measured best at 4.
inline constexpr uint32_t JIT_FAR_AHEAD = 4;
// Instructions ahead whose B line is prefetched when they read both operands
// from the ROM, from the word of their (far-prefetched) A line. Rule: >= 1.
inline constexpr uint32_t JIT_NEAR_AHEAD = 2;
// The same for groups of more than four machines (AVX-512): the group's other
// machines run between two instructions of one, so fewer instructions ahead
// are as far ahead in time. Measured: 2 to 4 and 1 within the noise of each
// other, nearer 2 slower (8 machines, 32 MiB ROM, straight code); 3, since the
// faster the run, the less time a distance buys.
inline constexpr uint32_t JIT_WIDE_FAR_AHEAD = 3;
inline constexpr uint32_t JIT_WIDE_NEAR_AHEAD = 1;

// Batches (speed only: a batch gives each payload exactly its single hash).
// Most payloads one kernel call hashes side by side. Rule: the widest kernel's lanes (AVX-512: 8).
inline constexpr uint32_t MAX_LANES = 8;
// Kernel batches whose programs run as one compiled group where the CPU runs
// AVX-512 (hash/vm_jit_compile.h: more ROM reads in flight at once). Rule: 1
// to 4 (X of every machine in a zmm register); measured best at 4, the most.
inline constexpr uint32_t STREAMS = 4;
// Most payloads one batch call hashes. Rule: STREAMS * MAX_LANES.
inline constexpr uint32_t MAX_BATCH = STREAMS * MAX_LANES;
// Machines the portable kernel runs side by side. Rule: >= 1 and <= MAX_LANES; with
// scalar BLAKE2b lanes buy nothing there, but interleaved machines overlap their ROM reads.
inline constexpr uint32_t SCALAR_LANES = 4;
// Machines of a batch that run their programs in lock step; the rest of the batch
// runs group after group. Rule: 1 .. MAX_LANES; measured (bench/hash), not assumed.
inline constexpr uint32_t INTERLEAVE = 1;

static_assert((ROM_SIZE & (ROM_SIZE - 1)) == 0, "ROM_SIZE is a power of two");
static_assert(ROM_SIZE >= ROM_MIN && ROM_SIZE <= ROM_MAX, "ROM_SIZE within the accepted range");
static_assert(ROM_MIN >= LINE_SIZE, "every accepted ROM holds a line");
static_assert(ROM_MAX - 1 <= 0xffffffffu, "the address mask is 32 bits");
static_assert(REJECTED_OUTPUT_BYTE == 0xff, "a rejected call must never look like a hit");
static_assert((LINE_SIZE & (LINE_SIZE - 1)) == 0, "line addresses are masked to LINE_SIZE");
static_assert(LINE_WORDS * 8 == LINE_SIZE && (LINE_WORDS & (LINE_WORDS - 1)) == 0,
              "the read counter selects a word with t mod LINE_WORDS");
static_assert(LINK_DIGEST == 64 && LINK_OUTPUT <= LINK_DIGEST, "a link feeds on its whole digest");
static_assert((REGISTERS & (REGISTERS - 1)) == 0 && REGISTERS <= 256, "operand bytes are masked");
static_assert(SALT_EXPANSION == REGISTERS * 8 + 8, "registers then the program seed's first bytes");
static_assert(PROGRAM_SEED == LINK_DIGEST, "the pass summary digest is the next program seed");
static_assert(INSTRUCTION_SIZE >= 24, "opcode, flags, operands and two keys fit an instruction");
static_assert(INSTRUCTIONS <= 256, "instruction positions fit the trace's second byte");
static_assert(PROGRAM_SIZE % LINK_OUTPUT == 0, "a program is a whole number of links");
static_assert(PASSES == 2, "one pass summary between exactly two passes");
static_assert(TRACE_BLOCK >= 8, "the trace block holds T");
static_assert(SUMMARY_SIZE <= 128, "the pass summary is one BLAKE2b block");
static_assert(FINAL_BLOCK == TRACE_BLOCK + LINE_SIZE + 4 + REGISTERS * 8, "final block layout");
static_assert(NEAR_AHEAD >= 1 && FAR_AHEAD > NEAR_AHEAD && FAR_AHEAD < INSTRUCTIONS,
              "the near tier is the later, more accurate guess");
static_assert(JIT_WIDE_NEAR_AHEAD >= 1 && JIT_WIDE_FAR_AHEAD > JIT_WIDE_NEAR_AHEAD && JIT_WIDE_FAR_AHEAD < INSTRUCTIONS,
              "the near prefetch needs A's line, which the far one fetched earlier");
static_assert(JIT_NEAR_AHEAD >= 1 && JIT_FAR_AHEAD > JIT_NEAR_AHEAD && JIT_FAR_AHEAD < INSTRUCTIONS,
              "the near prefetch needs A's line, which the far one fetched earlier");
static_assert(STREAMS >= 1 && STREAMS * MAX_LANES <= 32, "X of a streamed group's machines fits the zmm registers");
static_assert(MAX_BATCH == STREAMS * MAX_LANES && MAX_BATCH == VELQUOR_MAX_LANES,
              "the public header and the module agree on the batch");
static_assert(INTERLEAVE >= 1 && INTERLEAVE <= MAX_LANES, "a lock-step group fits a batch");
static_assert(SCALAR_LANES >= 1 && SCALAR_LANES <= MAX_LANES, "the portable batch fits a batch");
static_assert(STATIC_SALT_SIZE >= SALT_MAX && STATIC_SALT_SIZE >= STATIC_SEED_MAX,
              "g_salt holds any seed and any counted salt");

// Whether the entry points take a ROM of this length (the static-buffer ones
// also need it to fit g_rom).
constexpr bool rom_len_accepted(uint32_t rom_len) { return rom_len >= ROM_MIN && rom_len <= ROM_MAX; }

}  // namespace velquor::config

#endif
