// The machine's programs compiled to native code.
//
// A program is generated, run once and thrown away, but its control flow is
// fixed the moment it is generated: every opcode, flag and operand is known
// before the first instruction runs, and so is the read counter at every read
// (it counts reads, and the flags say which instructions read). Only register
// values and ROM words are data. Compiled, a pass is a run of direct calls and
// short pieces of code with no branch on the opcodes, the flags or the data:
// the core sees each instruction's true dependencies and nothing else, and
// issues a ROM read the moment its address is known, however many reads of
// this or the other machines of a group are still in flight. An interpreter
// instead waits on a mispredicted dispatch or flag branch about twice per
// instruction, and every wait holds back the reads behind it. Measured on a
// 32 MiB ROM, a hash takes less time compiled (bench/RESULTS.md).
//
// The trace word T depends on the program alone and is computed while the
// program is compiled; the code updates registers and the memory accumulator X.
//
// The compiler only writes bytes into a buffer the caller owns: this module
// maps no memory. The caller passes the same memory twice, once writable (to
// compile into) and once executable (to run), see platform/code_memory.h.
#ifndef VELQUOR_HASH_VM_JIT_H
#define VELQUOR_HASH_VM_JIT_H

#include <stddef.h>
#include <stdint.h>

#include "hash/config.h"
#include "hash/velquor.h"
#include "hash/vm_jit_compile.h"

// On Windows the compiled code is entered through a System V function type
// (vm_jit_x86.cpp, "calling convention"), which GCC and Clang can call.
#if (defined(__x86_64__) || defined(__amd64__)) && !defined(__wasm__) && \
    (!defined(_WIN32) || defined(__GNUC__))
#define VELQUOR_JIT 1
#else
#define VELQUOR_JIT 0
#endif

namespace velquor {

namespace vm_detail {
struct Machine;
}

// Writable and executable views of one buffer of `size` bytes: a byte written
// at write + k is the byte run at run + k. The public header's struct, so that
// a caller's buffer is passed on as it is.
using CodeBuffer = velquor_code;

namespace jit {

// Bytes past a group's last program that compiling may read (the far
// prefetches of the last instructions look past the end; they only prefetch).
inline constexpr uint32_t PROGRAM_TAIL = (LOOKS_AHEAD + 1) * config::INSTRUCTION_SIZE;
// Room for each shared routine at the start of the code buffer. Rule: >= the
// longest of them (longest_shared_routine()).
inline constexpr uint32_t SHARED_ROUTINE = 160;
// Room for the entry and the exit of a pass. Rule: >= the longest of them, and
// >= OPERATION_COPY (the last segment copied writes that far).
inline constexpr uint32_t FRAME_CODE = 352;
// Bytes of code buffer compiling needs: a tag, the shared routines, the
// entry, the instructions of the largest group (a streamed one: with its
// rows' jumps, and each stream after the first on a fresh 64 bytes), and the
// exit.
inline constexpr size_t CODE_SIZE = 64 + SHARED * SHARED_ROUTINE + 2 * FRAME_CODE +
                                    size_t(config::INSTRUCTIONS) * (STREAMED_GROUP * INSTRUCTION_CODE + STREAMS * ROW_JUMP) +
                                    64 * STREAMS;
static_assert(FRAME_CODE >= OPERATION_COPY, "the exit overwrites what the last copy wrote past its end");

// A pass of a group being compiled, then run.
struct CompiledPass {
  vm_detail::Machine* machines;
  uint8_t* programs;
  uint32_t count;
  uint8_t* write;
  const uint8_t* run;
  uint32_t entry;  // where the code starts
  uint32_t kind;   // where the group keeps X (XKind)
  CompileJob job;  // the pass compiled step by step (hash/vm_jit_compile.h)
};

// True when compiled code can run this batch: this build has a compiler for
// the CPU, the ROM length is a power of two (no line ever runs past the end)
// and the ROM starts on a 16-byte boundary (its lines are read as aligned
// vectors).
bool can_compile(const uint8_t* rom, uint32_t rom_len, const CodeBuffer& code);

// The most machines one compiled group holds on this CPU: MAX_GROUP where it
// runs AVX2 or AVX-512 (each machine's X in two 32-byte registers or one
// 64-byte register, so that eight machines' reads are in flight together),
// else XMM_GROUP.
uint32_t max_group();

// Starts compiling one pass of `count` (1 .. max_group()) machines, their
// programs interleaved instruction by instruction, into `code`. The programs
// follow each other, PROGRAM_SIZE apart from `programs` on, with PROGRAM_TAIL
// readable bytes after the last; compiling only reads them.
// Afterwards pass.job can compile the pass while the programs are still
// being written (LaneKernel::expand_compiling), or finish_pass does it all.
// A group of more than XMM_GROUP machines keeps X in 64-byte registers only
// with `zmm` (the batch's kernel is the AVX-512 one), else in 32-byte ones.
// Precondition: can_compile(ms[0].rom, ms[0].rom_len, code), every machine
// reads the same ROM, and code is not in use by another pass; the programs
// stay in place until the pass has run.
void begin_pass(CompiledPass& pass, vm_detail::Machine* ms, uint8_t* programs, uint32_t count,
                const CodeBuffer& code, bool zmm);

// A streamed group's pass (StreamRows in hash/vm_jit_compile.h): pass.job
// compiles one stream after the other.
struct StreamedPass {
  CompiledPass pass;
  StreamRows rows;
};

// Whether this CPU runs streamed groups (AVX-512: X in zmm0-31).
bool streams_run();

// Starts compiling one pass of a streamed group of STREAMED_GROUP machines,
// with begin_pass's preconditions (X in 64-byte registers): s.pass.job
// compiles the first stream (machines 0 to MAX_GROUP - 1), beside the chain
// that writes their programs or alone. Each next_stream compiles what is
// left of the stream and starts the next one (the next MAX_GROUP machines,
// beside the next chain or alone) in s.pass.job; after the last,
// finish_streams compiles what is left of it and runs the pass.
void begin_streams(StreamedPass& s, vm_detail::Machine* ms, uint8_t* programs, const CodeBuffer& code);
void next_stream(StreamedPass& s);
void finish_streams(StreamedPass& s);

// Compiles what pass.job has not compiled yet (all of it, unless a lane
// kernel ran the job beside the chain that wrote the programs) and runs the
// pass; afterwards each machine is exactly where the interpreter would leave
// it after the pass.
void finish_pass(CompiledPass& pass);

// Bytes of the longest compiled instruction, of the longest shared routine
// and of the longest entry or exit (for the tests of INSTRUCTION_CODE,
// SHARED_ROUTINE and FRAME_CODE); and whether every template fits the bytes
// its copy takes.
uint32_t longest_instruction();
uint32_t longest_shared_routine();
uint32_t longest_frame();
bool templates_fit();

}  // namespace jit
}  // namespace velquor

#endif
