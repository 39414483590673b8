// The machine for a batch. Each machine is run_vm's machine (hash/vm_impl.h),
// with the same state, the same order of reads and the same final block; only
// the schedule differs. The BLAKE2b chains of a batch (registers and both
// programs of every machine) run in the lanes of one kernel call; the programs
// then run compiled to native code (hash/vm_jit.h) when the caller gives a
// code buffer, or else interpreted, config::INTERLEAVE machines at a time in
// lock step, instruction i on each machine of the group before instruction
// i + 1 on any, so that the ROM reads of different machines can be in flight
// together.
#include "hash/vm_batch.h"

#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/expand.h"
#include "hash/lanes_simd.h"
#include "hash/vm_impl.h"
#include "hash/vm_instruction.h"
#include "hash/vm_jit.h"
#include "hash/vm_ops.h"

namespace velquor {
namespace {

using vm_detail::Machine;
using vm_detail::line_of;
using vm_detail::take_line;

constexpr uint32_t STEP = config::INSTRUCTION_SIZE;

// p when take is 1, q when take is 0, without a branch.
VELQUOR_INLINE uint32_t pick32(uint32_t take, uint32_t p, uint32_t q) { return (p & (0 - take)) | (q & (take - 1)); }

// Prefetches the line instruction ins will probably read first: A's when it
// reads A, otherwise B's, from the registers as they are now. An instruction
// that reads neither costs one wasted prefetch. Unlike run_vm's prefetch this
// does not branch on the flags: they are random, so that branch mispredicted
// about half the time (measured; see bench/RESULTS.md).
VELQUOR_INLINE void prefetch_guess(const Machine& m, const uint8_t* ins) {
  const uint32_t address_a = vm_detail::guess_a(m, ins);
  const uint32_t address_b = vm_detail::guess_b(m, ins);
  prefetch_line(line_of(m, line_address(pick32(instruction::a_from_rom(ins), address_a, address_b), m.mask)));
}

// Both programs of a group of G machines in lock step. Each machine also
// prefetches the first line of the instruction FAR_AHEAD on, from the registers
// as they are now. run_vm's second, nearer tier is left out: measured with
// fresh programs it did not make the reads any faster and cost instructions
// (bench/RESULTS.md).
template <uint32_t G>
VELQUOR_INLINE void run_programs(Machine* ms, const uint8_t* const* programs) {
  using vm_detail::FAR_AHEAD;
  for (uint32_t k = 0; k < G; ++k) {
    for (uint32_t i = 0; i < FAR_AHEAD; ++i) prefetch_guess(ms[k], programs[k] + i * STEP);
  }
  for (uint32_t i = 0; i < config::INSTRUCTIONS; ++i) {
    for (uint32_t k = 0; k < G; ++k) {
      Machine& m = ms[k];
      const uint8_t* ins = programs[k] + i * STEP;
      if (i + FAR_AHEAD < config::INSTRUCTIONS) prefetch_guess(m, ins + FAR_AHEAD * STEP);
      const uint8_t opcode = instruction::opcode(ins);
      const uint32_t flags = instruction::flags(ins);
      uint64_t a = m.regs[instruction::src_a(ins)];
      uint32_t address_b = instruction::key_b(ins) ^ uint32_t(m.regs[instruction::src_b(ins)]);
      if (flags & instruction::A_FROM_ROM) {
        a = take_line(m, line_of(m, line_address(uint32_t(a) ^ instruction::key_a(ins), m.mask)));
        // Only a word read from the ROM for A enters B's address, never a register.
        address_b ^= uint32_t(a);
      }
      const uint64_t b = (flags & instruction::B_FROM_ROM) ? take_line(m, line_of(m, line_address(address_b, m.mask)))
                                                           : m.regs[instruction::src_b(ins)];
      m.regs[instruction::dst(ins)] = vm_operation(opcode, a, b);
      m.trace = trace_step(m.trace, i, opcode);
    }
  }
}

// The kernel always computes all its lanes; lanes beyond the N machines
// repeat machine 0's input into a scratch output.
uint32_t lanes_of(const LaneKernel& kernel) {
  return kernel.lanes < config::MAX_LANES ? kernel.lanes : config::MAX_LANES;  // (admitted kernels never exceed it)
}

// Registers and first program seeds from the salts: in the lanes when every
// salt counts the same number of bytes (a payload batch: 32 each).
template <uint32_t N>
void start_machines(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                    const uint32_t salt_lens[], Machine (&ms)[N],
                    uint8_t (&seeds)[config::MAX_LANES][config::PROGRAM_SEED]) {
  using namespace config;
  const uint32_t lanes = lanes_of(kernel);
  uint32_t counted[N];
  bool same_length = true;
  for (uint32_t k = 0; k < N; ++k) {
    counted[k] = salt_lens[k] < SALT_MAX ? salt_lens[k] : SALT_MAX;
    same_length = same_length && counted[k] == counted[0];
  }
  uint8_t expansions[MAX_LANES][SALT_EXPANSION];
  if (same_length && counted[0] <= BLAKE2B_BLOCK) {
    const uint8_t* in[MAX_LANES];
    uint8_t* to[MAX_LANES];
    for (uint32_t k = 0; k < lanes; ++k) {
      in[k] = salts[k < N ? k : 0];
      to[k] = expansions[k];
    }
    kernel.expand_short(in, counted[0], to, SALT_EXPANSION);
  } else {
    for (uint32_t k = 0; k < N; ++k) expand(salts[k], counted[k], expansions[k], SALT_EXPANSION);
  }
  for (uint32_t k = 0; k < N; ++k) vm_detail::start_machine(ms[k], rom, rom_len, expansions[k], seeds[k]);
  for (uint32_t k = N; k < lanes; ++k) VELQUOR_MEMCPY(seeds[k], seeds[0], PROGRAM_SEED);
}

// The programs of a batch, and the bytes past them that compiled code may read.
struct Programs {
  uint8_t of[config::MAX_LANES][config::PROGRAM_SIZE];
  uint8_t tail[jit::PROGRAM_TAIL];
};

// One pass's programs written from the seeds in the lanes, and compiled: by
// the kernel beside the chain that writes them when the batch fits one group,
// else group after group once written. Without code, only written.
template <uint32_t N>
void write_programs(const LaneKernel& kernel, Machine (&ms)[N],
                    const uint8_t (&seeds)[config::MAX_LANES][config::PROGRAM_SEED], Programs& programs,
                    const CodeBuffer* code, uint32_t group) {
  using namespace config;
  const uint32_t lanes = lanes_of(kernel);
  const uint8_t* in[MAX_LANES];
  uint8_t* to[MAX_LANES];
  for (uint32_t k = 0; k < lanes; ++k) {
    in[k] = seeds[k];
    to[k] = programs.of[k];
  }
  // Groups keep X in 64-byte registers only beside the AVX-512 kernel.
  static const bool avx512 = machine_runs(SimdPath::avx512);
  const bool zmm = avx512 && kernel.path == SimdPath::avx512;
  if (code != nullptr && N <= group) {
    // Compiled beside the chain, what is left when the chain ends, then run.
    jit::CompiledPass compiled;
    jit::begin_pass(compiled, ms, programs.of[0], N, *code, zmm);
    kernel.expand_compiling(in, PROGRAM_SEED, to, PROGRAM_SIZE, compiled.job);
    jit::finish_pass(compiled);
  } else if (code != nullptr) {
    // Compiled, in groups of at most `group` machines.
    kernel.expand_short(in, PROGRAM_SEED, to, PROGRAM_SIZE);
    jit::CompiledPass compiled;
    for (uint32_t first = 0; first < N; first += group) {
      jit::begin_pass(compiled, ms + first, programs.of[first], N - first < group ? N - first : group, *code, zmm);
      jit::finish_pass(compiled);
    }
  } else {
    kernel.expand_short(in, PROGRAM_SEED, to, PROGRAM_SIZE);
  }
}

// One pass's programs interpreted, in groups of the widest of 8, 4, 2, 1
// machines that the interleave allows.
template <uint32_t N>
void interpret(Machine (&ms)[N], const Programs& programs, uint32_t interleave) {
  const uint8_t* run[N];
  for (uint32_t k = 0; k < N; ++k) run[k] = programs.of[k];
  for (uint32_t first = 0; first < N;) {
    const uint32_t left = N - first;
    if (interleave >= 8 && left >= 8) {
      run_programs<8>(ms + first, run + first);
      first += 8;
    } else if (interleave >= 4 && left >= 4) {
      run_programs<4>(ms + first, run + first);
      first += 4;
    } else if (interleave >= 2 && left >= 2) {
      run_programs<2>(ms + first, run + first);
      first += 2;
    } else {
      run_programs<1>(ms + first, run + first);
      first += 1;
    }
  }
}

// The end of a pass: the registers mixed and, before the last pass, the next
// program seeds as the digests of the pass summaries, in the lanes.
template <uint32_t N>
void end_pass(const LaneKernel& kernel, Machine (&ms)[N], uint32_t pass,
              uint8_t (&seeds)[config::MAX_LANES][config::PROGRAM_SEED]) {
  using namespace config;
  uint8_t summaries[MAX_LANES][SUMMARY_SIZE];
  for (uint32_t k = 0; k < N; ++k) vm_detail::end_pass_summary(ms[k], pass, summaries[k]);
  if (pass + 1 < PASSES) {
    const uint32_t lanes = lanes_of(kernel);
    const uint8_t* in[MAX_LANES];
    uint8_t* to[MAX_LANES];
    for (uint32_t k = 0; k < lanes; ++k) {
      in[k] = summaries[k < N ? k : 0];
      to[k] = seeds[k];
    }
    kernel.digest(in, SUMMARY_SIZE, to, BLAKE2B_512);
  }
}

// The outputs: the digests of the final blocks, in the lanes.
template <uint32_t N>
void write_outputs(const LaneKernel& kernel, const Machine (&ms)[N], uint8_t* out) {
  using namespace config;
  const uint32_t lanes = lanes_of(kernel);
  uint8_t finals[MAX_LANES][FINAL_BLOCK];
  uint8_t spare[MAX_LANES][BLAKE2B_512];  // the digests of lanes beyond the N machines
  const uint8_t* in[MAX_LANES];
  uint8_t* to[MAX_LANES];
  for (uint32_t k = 0; k < N; ++k) vm_detail::write_final_block(ms[k], finals[k]);
  for (uint32_t k = 0; k < lanes; ++k) {
    in[k] = finals[k < N ? k : 0];
    to[k] = k < N ? out + BLAKE2B_512 * k : spare[k];
  }
  kernel.digest(in, FINAL_BLOCK, to, BLAKE2B_512);
}

template <uint32_t N>
void run_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
               const uint32_t salt_lens[], uint8_t* out, uint32_t interleave, const CodeBuffer* code,
               uint32_t group) {
  Machine ms[N];
  alignas(64) uint8_t seeds[config::MAX_LANES][config::PROGRAM_SEED];
  start_machines(kernel, rom, rom_len, salts, salt_lens, ms, seeds);
  alignas(64) Programs programs;
  VELQUOR_MEMSET(programs.tail, 0, sizeof programs.tail);
  for (uint32_t pass = 0; pass < config::PASSES; ++pass) {
    write_programs(kernel, ms, seeds, programs, code, group);
    if (code == nullptr) interpret(ms, programs, interleave);
    end_pass(kernel, ms, pass, seeds);
  }
  write_outputs(kernel, ms, out);
}

// STREAMS kernel batches whose programs run as one streamed group: each
// pass's chains one after the other, each with its stream compiled beside it
// (StreamRows, hash/vm_jit_compile.h), then the group of STREAMED_GROUP run.
void run_streamed(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                  const uint32_t salt_lens[], uint8_t* out, const CodeBuffer& code) {
  using namespace config;
  constexpr uint32_t STREAM = jit::MAX_GROUP;
  static_assert(jit::STREAMED_GROUP == jit::STREAMS * STREAM && STREAM == MAX_LANES, "a stream is one kernel batch");
  Machine ms[jit::STREAMS][STREAM];  // one array of STREAMED_GROUP machines, as the group's code addresses them
  alignas(64) uint8_t seeds[jit::STREAMS][MAX_LANES][PROGRAM_SEED];
  for (uint32_t h = 0; h < jit::STREAMS; ++h) {
    start_machines(kernel, rom, rom_len, salts + STREAM * h, salt_lens + STREAM * h, ms[h], seeds[h]);
  }
  struct Streamed {
    uint8_t of[jit::STREAMED_GROUP][PROGRAM_SIZE];
    uint8_t tail[jit::PROGRAM_TAIL];
  };
  alignas(64) Streamed programs;
  VELQUOR_MEMSET(programs.tail, 0, sizeof programs.tail);
  for (uint32_t pass = 0; pass < PASSES; ++pass) {
    jit::StreamedPass streamed;
    jit::begin_streams(streamed, ms[0], programs.of[0], code);
    for (uint32_t h = 0; h < jit::STREAMS; ++h) {
      const uint8_t* in[MAX_LANES];
      uint8_t* to[MAX_LANES];
      for (uint32_t k = 0; k < STREAM; ++k) {
        in[k] = seeds[h][k];
        to[k] = programs.of[STREAM * h + k];
      }
      if (h > 0) jit::next_stream(streamed);
      kernel.expand_compiling(in, PROGRAM_SEED, to, PROGRAM_SIZE, streamed.pass.job);
    }
    jit::finish_streams(streamed);
    for (uint32_t h = 0; h < jit::STREAMS; ++h) end_pass(kernel, ms[h], pass, seeds[h]);
  }
  for (uint32_t h = 0; h < jit::STREAMS; ++h) write_outputs(kernel, ms[h], out + size_t(STREAM) * LINK_DIGEST * h);
}

}  // namespace

bool runs_streamed(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const CodeBuffer* code) {
  return code != nullptr && streams_possible(kernel) && jit::can_compile(rom, rom_len, *code);
}

bool streams_possible(const LaneKernel& kernel) {
  return kernel.path == SimdPath::avx512 && kernel.lanes == jit::MAX_GROUP && jit::streams_run();
}

void run_vm_streamed_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len,
                           const uint8_t* const salts[], const uint32_t salt_lens[], uint8_t* out,
                           const CodeBuffer* code) {
  if (runs_streamed(kernel, rom, rom_len, code)) return run_streamed(kernel, rom, rom_len, salts, salt_lens, out, *code);
  for (uint32_t first = 0; first < jit::STREAMED_GROUP; first += kernel.lanes) {
    run_vm_batch(kernel, rom, rom_len, salts + first, salt_lens + first, kernel.lanes,
                 out + size_t(first) * config::LINK_DIGEST, config::INTERLEAVE, code);
  }
}

bool compiled_code_agrees(const LaneKernel& kernel, const CodeBuffer& code) {
  alignas(64) static uint8_t rom[1u << 14];
  static const uint8_t seed[] = {'c', 'o', 'm', 'p', 'i', 'l', 'e', 'd'};
  expand(seed, sizeof seed, rom, sizeof rom);
  if (!jit::can_compile(rom, sizeof rom, code)) return false;
  constexpr uint32_t SALT = 32;
  uint8_t salts[config::MAX_BATCH][SALT];
  const uint8_t* salt_ptrs[config::MAX_BATCH];
  uint32_t salt_lens[config::MAX_BATCH];
  for (uint32_t k = 0; k < config::MAX_BATCH; ++k) {
    for (uint32_t i = 0; i < SALT; ++i) salts[k][i] = uint8_t(31 * k + 7 * i + 1);
    salt_ptrs[k] = salts[k];
    salt_lens[k] = SALT;
  }
  const uint32_t lanes = kernel.lanes < config::MAX_LANES ? kernel.lanes : config::MAX_LANES;
  uint8_t compiled[config::MAX_BATCH * config::LINK_DIGEST];
  uint8_t interpreted[config::MAX_BATCH * config::LINK_DIGEST];
  static_assert(jit::STREAMED_GROUP <= config::MAX_BATCH, "a streamed group's salts fit");
  auto agree = [&](uint32_t machines) {
    for (uint32_t i = 0; i < machines * config::LINK_DIGEST; ++i) {
      if (compiled[i] != interpreted[i]) return false;
    }
    return true;
  };
  // A kernel batch, then (where streams run) a streamed group, each against
  // the interpreter batch by batch.
  run_vm_batch(kernel, rom, sizeof rom, salt_ptrs, salt_lens, lanes, compiled, config::INTERLEAVE, &code);
  run_vm_batch(kernel, rom, sizeof rom, salt_ptrs, salt_lens, lanes, interpreted, config::INTERLEAVE, nullptr);
  if (!agree(lanes)) return false;
  if (!streams_possible(kernel)) return true;
  run_streamed(kernel, rom, sizeof rom, salt_ptrs, salt_lens, compiled, code);
  for (uint32_t first = 0; first < jit::STREAMED_GROUP; first += lanes) {
    run_vm_batch(kernel, rom, sizeof rom, salt_ptrs + first, salt_lens + first, lanes,
                 interpreted + first * config::LINK_DIGEST, config::INTERLEAVE, nullptr);
  }
  return agree(jit::STREAMED_GROUP);
}

void run_vm_batch(const LaneKernel& kernel, const uint8_t* rom, uint32_t rom_len, const uint8_t* const salts[],
                  const uint32_t salt_lens[], uint32_t count, uint8_t* out, uint32_t interleave,
                  const CodeBuffer* code, uint32_t group) {
  if (count > kernel.lanes) count = kernel.lanes;
  if (code != nullptr && !jit::can_compile(rom, rom_len, *code)) code = nullptr;
  const uint32_t most = jit::max_group();
  if (most == 0) code = nullptr;  // (no compiler: can_compile said so already)
  group = group == 0 || group > most ? most : group;
  switch (count) {
    case 0: return;
    case 1: return run_batch<1>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 2: return run_batch<2>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 3: return run_batch<3>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 4: return run_batch<4>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 5: return run_batch<5>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 6: return run_batch<6>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    case 7: return run_batch<7>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
    default: return run_batch<8>(kernel, rom, rom_len, salts, salt_lens, out, interleave, code, group);
  }
}

}  // namespace velquor
