// The machine, written once over a BLAKE2b backend and a set of hooks.
//
// Internal: vm.cpp instantiates it on the module's own BLAKE2b with no hooks
// (run_vm), vm_trace.cpp in the test-only library with the test tracer
// (run_vm_traced); a benchmark may instantiate it on another library's
// BLAKE2b to compare like with like. The instruction's fields, the trace
// formula and the line read past the end are hash/vm_instruction.h's.
#ifndef VELQUOR_HASH_VM_IMPL_H
#define VELQUOR_HASH_VM_IMPL_H

#include <stdint.h>

#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/expand.h"
#include "hash/vm.h"
#include "hash/vm_instruction.h"
#include "hash/vm_ops.h"

namespace velquor {

// Hooks that do nothing and cost nothing.
struct NoVmHooks {
  static constexpr bool enabled = false;
  void on_read(const VmRead&) {}
  void on_step(const VmStep&) {}
  void on_program(uint32_t, const uint8_t*) {}
  void on_final(uint32_t, const uint8_t*) {}
};

namespace vm_detail {

// The state that runs on across both passes.
struct Machine {
  const uint8_t* rom;
  uint32_t rom_len;
  uint32_t mask;                             // M
  uint32_t reads;                            // t
  uint64_t trace;                            // T
  uint64_t accumulator[config::LINE_WORDS];  // X, as native words: XOR is bytewise either way
  uint64_t regs[config::REGISTERS];          // R
};

// The trace block: T big-endian, then zeros.
VELQUOR_INLINE void write_trace_block(uint8_t* block, uint64_t trace) {
  VELQUOR_MEMSET(block, 0, config::TRACE_BLOCK);
  store64_be(block, trace);
}

// The machine before pass 0, from the salt's expansion: the registers, and
// the first program seed (the expansion's last bytes, then zeros).
VELQUOR_INLINE void start_machine(Machine& m, const uint8_t* rom, uint32_t rom_len,
                                  const uint8_t expansion[config::SALT_EXPANSION],
                                  uint8_t seed[config::PROGRAM_SEED]) {
  using namespace config;
  m.rom = rom;
  m.rom_len = rom_len;
  m.mask = address_mask(rom_len);
  m.reads = 0;
  m.trace = 0;
  for (uint64_t& x : m.accumulator) x = 0;
  for (uint32_t k = 0; k < REGISTERS; ++k) m.regs[k] = load64_be(expansion + 8 * k);
  VELQUOR_MEMSET(seed, 0, PROGRAM_SEED);
  VELQUOR_MEMCPY(seed, expansion + REGISTERS * 8, SALT_EXPANSION - REGISTERS * 8);
}

// The end of a pass: the register sum mixed into every register and, before
// the last pass, the next program seed as the digest of the pass summary.
// Without the digest: the registers mixed, and the pass summary written.
VELQUOR_INLINE void end_pass_summary(Machine& m, uint32_t pass, uint8_t summary[config::SUMMARY_SIZE]) {
  using namespace config;
  uint64_t sum = 0;
  for (uint64_t r : m.regs) sum += r;
  for (uint32_t k = 0; k < REGISTERS; ++k) m.regs[k] = rotl64(m.regs[k] ^ sum, (3 + 7 * k) % 63);
  write_trace_block(summary, m.trace);
  store64_le(summary + TRACE_BLOCK, sum);
  store32_le(summary + TRACE_BLOCK + 8, pass);
}

template <class B>
VELQUOR_INLINE void end_pass(Machine& m, uint32_t pass, uint8_t seed[config::PROGRAM_SEED]) {
  uint8_t summary[config::SUMMARY_SIZE];
  end_pass_summary(m, pass, summary);
  if (pass + 1 < config::PASSES) B::b512(summary, config::SUMMARY_SIZE, seed);
}

// The block whose digest is the output: trace block, X, t, the registers.
VELQUOR_INLINE void write_final_block(const Machine& m, uint8_t block[config::FINAL_BLOCK]) {
  using namespace config;
  write_trace_block(block, m.trace);
  for (uint32_t k = 0; k < LINE_WORDS; ++k) store64_native(block + TRACE_BLOCK + 8 * k, m.accumulator[k]);
  store32_le(block + TRACE_BLOCK + LINE_SIZE, m.reads);
  for (uint32_t k = 0; k < REGISTERS; ++k) store64_be(block + TRACE_BLOCK + LINE_SIZE + 4 + 8 * k, m.regs[k]);
}

// The line at a masked, line-aligned address (line_at, vm_instruction.h).
VELQUOR_INLINE const uint8_t* line_of(const Machine& m, uint32_t address) { return line_at(m.rom, m.rom_len, address); }

// One read: the line enters X, and the word the read counter picks is yielded.
VELQUOR_INLINE uint64_t take_line(Machine& m, const uint8_t* line) {
  for (uint32_t k = 0; k < config::LINE_WORDS; ++k) m.accumulator[k] ^= load64_native(line + 8 * k);
  const uint64_t word = load64_be(line + 8 * (m.reads % config::LINE_WORDS));
  ++m.reads;
  return word;
}

template <class Hooks>
VELQUOR_INLINE uint64_t read_line(Machine& m, uint32_t address, Hooks& hooks, uint32_t pass, uint32_t index,
                                  char operand) {
  const uint32_t at = line_start(address, m.rom_len);
  if constexpr (Hooks::enabled) {
    const uint64_t word = load64_be(m.rom + at + 8 * (m.reads % config::LINE_WORDS));
    hooks.on_read(VmRead{pass, index, operand, address, at, m.reads, word});
  }
  return take_line(m, m.rom + at);
}

// Prefetching. ROM reads depend on the registers, so without help each one
// waits for memory in turn. While instruction i runs, the lines that later
// instructions will read are guessed from the registers as they are now, and
// prefetched so that several reads are in flight at once. A guess fails when an
// instruction in between writes the source register; then the prefetch is
// merely wasted: the machine's results never depend on it.
//   far tier, FAR_AHEAD instructions ahead: the first line an instruction reads;
//   near tier, NEAR_AHEAD ahead: again (guesses this close are rarely wrong),
//   and for an instruction reading both operands from the ROM also its B line,
//   whose address needs the word the (by now cached) A line will yield.
using config::FAR_AHEAD;
using config::NEAR_AHEAD;

VELQUOR_INLINE const uint8_t* guess_line(const Machine& m, uint32_t address) {
  return line_of(m, line_address(address, m.mask));
}

// Guessed addresses of an instruction's lines, from the registers as they are
// now (B's without the word A's line yields).
VELQUOR_INLINE uint32_t guess_a(const Machine& m, const uint8_t* ins) {
  return uint32_t(m.regs[instruction::src_a(ins)]) ^ instruction::key_a(ins);
}
VELQUOR_INLINE uint32_t guess_b(const Machine& m, const uint8_t* ins) {
  return uint32_t(m.regs[instruction::src_b(ins)]) ^ instruction::key_b(ins);
}

VELQUOR_INLINE void prefetch_first_line(const Machine& m, const uint8_t* ins) {
  if (instruction::flags(ins) & instruction::A_FROM_ROM) {
    prefetch_line(guess_line(m, guess_a(m, ins)));
  } else if (instruction::flags(ins) & instruction::B_FROM_ROM) {
    prefetch_line(guess_line(m, guess_b(m, ins)));
  }
}

// reads_before: ROM reads of the instructions between now and ins, so that
// the word A's line yields is known.
VELQUOR_INLINE void prefetch_both_lines(const Machine& m, const uint8_t* ins, uint32_t reads_before) {
  if ((instruction::flags(ins) & instruction::FROM_ROM) != instruction::FROM_ROM) return prefetch_first_line(m, ins);
  const uint8_t* line_a = guess_line(m, guess_a(m, ins));
  prefetch_line(line_a);
  const uint64_t word_a = load64_be(line_a + 8 * ((m.reads + reads_before) % config::LINE_WORDS));
  prefetch_line(guess_line(m, guess_b(m, ins) ^ uint32_t(word_a)));
}

template <class Hooks>
VELQUOR_INLINE void run_program(Machine& m, const uint8_t* program, uint32_t pass, Hooks& hooks) {
  constexpr uint32_t step = config::INSTRUCTION_SIZE;
  for (uint32_t i = 0; i < FAR_AHEAD && i < config::INSTRUCTIONS; ++i)
    prefetch_first_line(m, program + i * step);
  for (uint32_t i = 0; i < config::INSTRUCTIONS; ++i) {
    const uint8_t* ins = program + i * step;
    if (i + FAR_AHEAD < config::INSTRUCTIONS) prefetch_first_line(m, ins + FAR_AHEAD * step);
    if (i + NEAR_AHEAD < config::INSTRUCTIONS) {
      uint32_t between = 0;
      for (uint32_t k = 0; k < NEAR_AHEAD; ++k) between += instruction::rom_reads(ins + k * step);
      prefetch_both_lines(m, ins + NEAR_AHEAD * step, between);
    }
    // The fields are read once, before the reads: stores into X may alias the
    // program's bytes as far as the compiler knows.
    const uint8_t opcode = instruction::opcode(ins);
    const uint32_t flags = instruction::flags(ins);
    const uint32_t dst = instruction::dst(ins);
    const uint32_t src_b = instruction::src_b(ins);

    uint64_t a = m.regs[instruction::src_a(ins)];
    const bool a_from_rom = (flags & instruction::A_FROM_ROM) != 0;
    if (a_from_rom) a = read_line(m, line_address(uint32_t(a) ^ instruction::key_a(ins), m.mask), hooks, pass, i, 'A');
    uint64_t b;
    if (flags & instruction::B_FROM_ROM) {
      uint32_t address = instruction::key_b(ins) ^ uint32_t(m.regs[src_b]);
      // Only a word read from the ROM for A enters B's address, never a register.
      if (a_from_rom) address ^= uint32_t(a);
      b = read_line(m, line_address(address, m.mask), hooks, pass, i, 'B');
    } else {
      b = m.regs[src_b];
    }

    const uint64_t result = vm_operation(opcode, a, b);
    const uint64_t trace = trace_step(m.trace, i, opcode);
    if constexpr (Hooks::enabled) {
      hooks.on_step(VmStep{pass, i, ins, m.regs, a, b, result, m.trace, trace});
    }
    m.regs[dst] = result;
    m.trace = trace;
  }
}

}  // namespace vm_detail

template <class B, class Hooks>
void run_vm_with(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                 uint8_t out[64], Hooks& hooks) {
  using namespace config;
  // Registers and the first program seed from the salt.
  const uint32_t counted = salt_len < SALT_MAX ? salt_len : SALT_MAX;
  uint8_t expansion[SALT_EXPANSION];
  expand_with<B>(salt, counted, expansion, SALT_EXPANSION);
  vm_detail::Machine m;
  uint8_t seed[PROGRAM_SEED];
  vm_detail::start_machine(m, rom, rom_len, expansion, seed);

  alignas(64) uint8_t program[PROGRAM_SIZE];
  for (uint32_t pass = 0; pass < PASSES; ++pass) {
    expand_with<B>(seed, PROGRAM_SEED, program, PROGRAM_SIZE);
    if constexpr (Hooks::enabled) hooks.on_program(pass, program);
    vm_detail::run_program(m, program, pass, hooks);
    vm_detail::end_pass<B>(m, pass, seed);
  }

  uint8_t final_block[FINAL_BLOCK];
  vm_detail::write_final_block(m, final_block);
  if constexpr (Hooks::enabled) hooks.on_final(m.mask, final_block);
  B::b512(final_block, FINAL_BLOCK, out);
}

}  // namespace velquor

#endif
