// The machine's programs compiled to x86-64 (System V calling convention, on
// Windows too: see "calling convention" below), see vm_jit.h.
//
// Groups of up to XMM_GROUP machines get baseline x86-64 instructions only
// (SSE2 and nothing later), so that code runs on every CPU this module runs
// on. Larger groups keep each machine's X in one AVX-512 register and are
// compiled only where the CPU runs AVX-512 (max_group).
//
// A compiled pass is a function (Machine* group, const uint8_t* rom, const
// uint8_t* programs) with these registers:
//   rdi  the group's machines; R[r] of machine k is at a fixed offset from it
//   rsi  the ROM
//   r12  instruction i of the group's first program (the others follow it,
//        PROGRAM_SIZE apart), advanced after each step
//   ebx  the address mask, M AND NOT 63
//   r8   operand a, then the result;  r9  operand b
//   rax, rcx, rdx, r10, r11  scratch (addresses, mul/div, square root, mix)
//   xmm(4k) .. xmm(4k+3)     machine k's memory accumulator X, 64 bytes, in a
//                            group of up to XMM_GROUP; in a larger one, zmm(k)
// Registers R live in the machine structs: a result is stored and the next
// reader loads it, which the core forwards from the store in a few cycles.
// rbx and r12 are saved and restored; the square root borrows xmm15 and parks
// its X bytes on the stack (PARK below).
//
// Compiling must cost little next to running, so instructions are not encoded
// one by one. The code buffer holds, once per group size, a routine for each
// way of fetching the operands (one per flag combination and machine of the
// group, with or without the near prefetch below) and the long operations
// (division, remainder, square root, mix). A compiled instruction is a call of
// its fetch routine followed by a short piece for its operation (or a call of
// the shared one) and the store of its result at an offset fixed when
// compiling: 21 bytes with the padding, chosen and patched by table lookups
// and arithmetic only, because the opcodes and flags are random and a branch
// on them would mispredict as often as the interpreter's. Everything else an
// instruction needs the code reads from the instruction itself (registers,
// keys); what only the compiler knows (the words the read counter picks, the
// line for the far prefetch) it writes into the instruction's bits that the
// machine ignores. Those loads
// depend on nothing, so the core does them early. Measured, the calls beat
// straight-line code of every instruction copied whole (fresh code is
// decoded anew each time; the routines stay decoded) and records built beside
// the program (more to write); see bench/RESULTS.md.
//
// Prefetching. The calls are direct and their returns predicted, so the core
// runs ahead through them as through straight code; but its window holds only
// a few machine instructions, and a ROM read costs a memory latency. Each
// fetch routine therefore first prefetches
//   far:  the first line of the instruction JIT_FAR_AHEAD on (or of the next
//         when that one reads nothing), from the registers as they are now (a
//         guess, exact unless a register is written in between; a wrong guess
//         only wastes the prefetch);
//   near: when the instruction JIT_NEAR_AHEAD on reads both operands from the ROM,
//         its B line: its A line was prefetched (by the far tier) long enough
//         ago to have arrived, so the word it yields, and so B's address, can
//         be read already.
// A wide group looks fewer instructions ahead (JIT_WIDE_FAR_AHEAD and
// JIT_WIDE_NEAR_AHEAD, see ahead_for): twice as many machines run in between.
#include "hash/vm_jit.h"
#include "hash/vm_jit_x86.h"

#include <stddef.h>

#include "hash/bytes.h"
#include "hash/lanes_simd.h"
#include "hash/vm_impl.h"
#include "hash/vm_ops.h"

namespace velquor::jit {

#if VELQUOR_JIT

namespace {

using vm_detail::Machine;

constexpr uint32_t MACHINE_BYTES = sizeof(Machine);
constexpr uint32_t REGS_AT = offsetof(Machine, regs);
constexpr uint32_t X_AT = offsetof(Machine, accumulator);
static_assert(XMM_GROUP * 4 <= 16 && MAX_GROUP <= 16, "X of every machine of a group fits the vector registers");
static_assert(MAX_GROUP * MACHINE_BYTES <= 0xffff, "register offsets fit 16 bits");

// Entry: push rbx; push r12, and the room for the square root (ENTER_BYTES
// in all). Exit: the reverse, and ret.
constexpr uint32_t ENTER_BYTES = PARK_ROOM ? 7 : 3;
void enter_frame(Emitter& e) {
  e.put(x86::PUSH_RBX);
  e.put(x86::PUSH_R12);
  if (PARK_ROOM) e.put(x86::SUB_RSP_PARK_ROOM);
}
void leave_frame(Emitter& e) {
  if (PARK_ROOM) e.put(x86::ADD_RSP_PARK_ROOM);
  e.put(x86::POP_R12);
  e.put(x86::POP_RBX);
  e.put(x86::RET);
}

uint32_t x_at(uint32_t machine, uint32_t part) { return machine * MACHINE_BYTES + X_AT + 16 * part; }

// movdqu xmm(n), [rdi + at]   or, with store, movdqu [rdi + at], xmm(n)
void move_x(Emitter& e, uint32_t n, uint32_t at, bool store) {
  e.u8(0xF3);
  if (n >= 8) e.u8(0x44);
  e.put({uint8_t(0x0F), uint8_t(store ? 0x7F : 0x6F), uint8_t(0x87 | ((n & 7) << 3))});
  e.u32(at);
}

// Whether a group keeps each machine's X in one 64-byte register.
constexpr bool wide(uint32_t count) { return count > XMM_GROUP; }

// vmovdqu64 zmm(n), [rdi + at]   or, with store, vmovdqu64 [rdi + at], zmm(n); n < 8
void move_wide_x(Emitter& e, uint32_t n, uint32_t at, bool store) {
  // EVEX: map 0F, W1, prefix F3, 512 bits, no register extension.
  e.put({uint8_t(0x62), uint8_t(0xF1), uint8_t(0xFE), uint8_t(0x48), uint8_t(store ? 0x7F : 0x6F),
         uint8_t(0x87 | (n << 3))});
  e.u32(at);
}

// Offsets from r12 and rdi for machine k of a group.
uint32_t program_of(uint32_t machine) { return machine * config::PROGRAM_SIZE; }
uint32_t regs_of(uint32_t machine) { return machine * MACHINE_BYTES + REGS_AT; }

// ecx = the byte [r12 + at]: movzx ecx, byte [r12 + disp32]
void instruction_byte(Emitter& e, uint32_t at) {
  e.put(x86::MOVZX_ECX_BYTE_R12_DISP32);
  e.u32(at);
}
// ecx = the register number in the byte [r12 + at] (already AND 31)
void register_number(Emitter& e, uint32_t at) { instruction_byte(e, at); }
// eax = (low 32 bits of R[the register at reg_at]) ^ (the key at key_at,
// big-endian unless the compiler stored it)
void register_xor_key(Emitter& e, uint32_t machine, uint32_t reg_at, uint32_t key_at, bool big_endian = true) {
  register_number(e, reg_at);
  e.put(x86::MOV_EAX_R12_DISP32);
  e.u32(key_at);
  if (big_endian) e.put(x86::BSWAP_EAX);
  e.put(x86::XOR_EAX_RDI_RCX8_DISP32);
  e.u32(regs_of(machine));
}

// Operand a into r8 (b: r9) from the ROM for machine k: the line address from
// R[source] and the key (and r8d, A's word, when with_a), masked by ebx; X ^=
// the line (aligned: the ROM starts on 16 bytes, lines on 64); then the line's
// big-endian word.
void rom_operand(Emitter& e, uint32_t machine, bool b_operand, bool with_a, bool wide_x) {
  const uint32_t at = program_of(machine);
  register_xor_key(e, machine, at + (b_operand ? SRC_B : SRC_A), at + (b_operand ? KEY_B : KEY_A));
  if (with_a) e.put(x86::XOR_EAX_R8D);
  e.put(x86::AND_EAX_EBX);
  // vpxorq zmm(k), zmm(k), [rsi + rax] (EVEX: map 0F, W1, prefix 66, vvvv = k, 512 bits)
  if (wide_x) {
    e.put({uint8_t(0x62), uint8_t(0xF1), uint8_t(0x85 | ((~machine & 15) << 3)), uint8_t(0x48), uint8_t(0xEF),
           uint8_t(0x04 | (machine << 3)), uint8_t(0x06)});
  }
  for (uint32_t part = 0; part < 4 && !wide_x; ++part) {
    const uint32_t n = 4 * machine + part;
    // pxor xmm(n), [rsi + rax + 16 part]
    e.put({uint8_t(0x66), uint8_t(n >= 8 ? 0x44 : 0x40), uint8_t(0x0F), uint8_t(0xEF),
           uint8_t(0x44 | ((n & 7) << 3)), uint8_t(0x06), uint8_t(16 * part)});
  }
  instruction_byte(e, at + (b_operand ? WORD_B : WORD_A));
  e.put(x86::ADD_RAX_RCX);
  e.put(b_operand ? x86::MOV_R9_RSI_RAX : x86::MOV_R8_RSI_RAX);
  e.put(b_operand ? x86::BSWAP_R9 : x86::BSWAP_R8);
}

// Operand a into r8 (b: r9) from R[source].
void register_operand(Emitter& e, uint32_t machine, bool b_operand) {
  register_number(e, program_of(machine) + (b_operand ? SRC_B : SRC_A));
  e.put(b_operand ? x86::MOV_R9_RDI_RCX8_DISP32 : x86::MOV_R8_RDI_RCX8_DISP32);
  e.u32(regs_of(machine));
}

// A fetch routine for machine k: the prefetches, then both operands, then ret.
void fetch_routine(Emitter& e, uint32_t machine, uint32_t flags, bool near, bool wide_x) {
  const uint32_t far_at = program_of(machine);
  const uint32_t near_at =
      program_of(machine) + ahead_for(wide_x ? MAX_GROUP : XMM_GROUP).near * config::INSTRUCTION_SIZE;
  register_xor_key(e, machine, far_at + AHEAD_REG, far_at + AHEAD_KEY, false);
  e.put(x86::AND_EAX_EBX);
  e.put(x86::PREFETCHT0_RSI_RAX);
  if (near) {
    register_xor_key(e, machine, near_at + SRC_A, near_at + KEY_A);
    e.put(x86::AND_EAX_EBX);
    instruction_byte(e, near_at + WORD_A);
    e.put(x86::ADD_RAX_RCX);
    e.put(x86::MOV_R10_RSI_RAX);
    e.put(x86::BSWAP_R10);  // the word A's line will yield
    register_xor_key(e, machine, near_at + SRC_B, near_at + KEY_B);
    e.put(x86::XOR_EAX_R10D);
    e.put(x86::AND_EAX_EBX);
    e.put(x86::PREFETCHT0_RSI_RAX);
  }
  if (flags & instruction::A_FROM_ROM) {
    rom_operand(e, machine, false, false, wide_x);
  } else {
    register_operand(e, machine, false);
  }
  if (flags & instruction::B_FROM_ROM) {
    // Only a word read from the ROM for A enters B's address.
    rom_operand(e, machine, true, (flags & instruction::A_FROM_ROM) != 0, wide_x);
  } else {
    register_operand(e, machine, true);
  }
  e.put(x86::RET);
}



// Operations long enough to be called rather than copied.
constexpr bool called(uint32_t code) { return code == 4 || code == 5 || code == 6 || code >= 13; }
constexpr uint32_t shared_index(uint32_t code) { return code >= 13 ? 3 : code - 4; }
constexpr uint32_t SHARED_CODE_OF[SHARED] = {4, 5, 6, 13};

// The entry and exit of a compiled pass.
constexpr uint32_t FRAME = 160;
struct Frame {
  alignas(16) uint8_t bytes[FRAME];
  uint32_t len;
};
// The entry's mask immediate is patched in at this offset.
constexpr uint32_t MASK_AT = ENTER_BYTES + 1;

struct Pieces {
  Piece op[MAX_GROUP][16];  // by machine of the group, then opcode byte AND 15
  Frame entry[MAX_GROUP + 1], exit[MAX_GROUP + 1];  // by machines in the group
};

// One no-op instruction of n bytes (0 to 7), the forms the CPU vendors
// recommend, so that padding costs a single decoded instruction.
void no_op(Emitter& e, uint32_t n) {
  static const uint8_t forms[8][7] = {
      {},
      {0x90},
      {0x66, 0x90},
      {0x0F, 0x1F, 0x00},
      {0x0F, 0x1F, 0x40, 0x00},
      {0x0F, 0x1F, 0x44, 0x00, 0x00},
      {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
      {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
  };
  n = n < 8 ? n : 7;
  VELQUOR_MEMCPY(e.p, forms[n], n);
  e.p += n;
}

Pieces build_pieces() {
  Pieces p{};
  for (uint32_t k = 0; k < MAX_GROUP; ++k) {
    for (uint32_t code = 0; code < 16; ++code) {
      Piece& piece = p.op[k][code];
      // Written into room to spare and cut to PIECE bytes: a longer piece
      // shows as a longest_instruction() above INSTRUCTION_CODE.
      uint8_t bytes[4 * PIECE] = {};
      Emitter e{bytes};
      if (called(code)) {
        e.put(x86::CALL_REL32);
        piece.call_at = uint32_t(e.p - bytes);
        piece.shared = shared_index(code);
        e.u32(0);
      } else {
        operation(e, code);
      }
      // mov [rdi + disp32], r8: the destination is known when compiling, so
      // the store's address is known the moment it issues, and later loads
      // of registers need not wait to learn whether they read its result.
      e.put(x86::MOV_RDI_DISP32_R8);
      piece.store_at = uint32_t(e.p - bytes);
      e.u32(0);
      piece.len = uint32_t(e.p - bytes);
      if (!called(code)) piece.call_at = piece.store_at;
      no_op(e, piece.len < PIECE ? PIECE - piece.len : 0);
      VELQUOR_MEMCPY(piece.bytes, bytes, PIECE);
    }
  }
  for (uint32_t count = 1; count <= MAX_GROUP; ++count) {
    // the frame; mov ebx, line mask; mov r12, rdx (the programs); X into its registers
    Emitter e{p.entry[count].bytes};
    enter_frame(e);
    e.put(x86::MOV_EBX_IMM32);
    e.u32(0);
    e.put(x86::MOV_R12_RDX);
    for (uint32_t k = 0; k < count; ++k) {
      if (wide(count)) {
        move_wide_x(e, k, x_at(k, 0), false);
      } else {
        for (uint32_t part = 0; part < 4; ++part) move_x(e, 4 * k + part, x_at(k, part), false);
      }
    }
    p.entry[count].len = uint32_t(e.p - p.entry[count].bytes);
    // X back; (vzeroupper, so that the caller's SSE code pays no state
    // change); the frame left
    e = Emitter{p.exit[count].bytes};
    for (uint32_t k = 0; k < count; ++k) {
      if (wide(count)) {
        move_wide_x(e, k, x_at(k, 0), true);
      } else {
        for (uint32_t part = 0; part < 4; ++part) move_x(e, 4 * k + part, x_at(k, part), true);
      }
    }
    if (wide(count)) e.put(x86::VZEROUPPER);
    leave_frame(e);
    p.exit[count].len = uint32_t(e.p - p.exit[count].bytes);
  }
  return p;
}

const Pieces& pieces() {
  static const Pieces p = build_pieces();
  return p;
}

// The routines at the start of the code buffer, for a group size: written
// once and kept while the group size stays, because rewriting code the core
// has just run costs it a flush. A tag records which group size they serve.
constexpr uint64_t ROUTINES_TAG = 0x7672716a69740000;  // "vrqjit", then the group size
constexpr uint32_t ROUTINES_AT = 64;

Layout layout_for(uint32_t count) {
  Layout l{};
  uint32_t at = ROUTINES_AT;
  for (uint32_t s = 0; s < SHARED; ++s, at += SHARED_ROUTINE) l.shared[s] = at;
  for (uint32_t k = 0; k < count; ++k) {
    for (uint32_t flags = 0; flags < 4; ++flags) {
      for (uint32_t near = 0; near < 2; ++near, at += FETCH_ROUTINE) l.fetch[k][flags][near] = at;
    }
  }
  l.entry = at;
  return l;
}

// The layout of every group size, computed once.
const Layout* layouts() {
  static const struct All {
    Layout of[MAX_GROUP + 1];
    All() {
      for (uint32_t count = 1; count <= MAX_GROUP; ++count) of[count] = layout_for(count);
    }
  } all;
  return all.of;
}

void write_routines(uint8_t* base, uint32_t count, const Layout& l) {
  for (uint32_t s = 0; s < SHARED; ++s) {
    Emitter e{base + l.shared[s]};
    operation(e, SHARED_CODE_OF[s]);
    e.put(x86::RET);
  }
  for (uint32_t k = 0; k < count; ++k) {
    for (uint32_t flags = 0; flags < 4; ++flags) {
      for (uint32_t near = 0; near < 2; ++near) {
        Emitter e{base + l.fetch[k][flags][near]};
        fetch_routine(e, k, flags, near != 0, wide(count));
      }
    }
  }
  const uint64_t tag = ROUTINES_TAG | count;
  VELQUOR_MEMCPY(base, &tag, 8);
}

// Compiles the whole pass after the entry. The read counter and the trace
// word depend on the program alone, so they are the machines' values after
// the pass as soon as it is compiled.
//
// Every compiled instruction takes INSTRUCTION_CODE bytes (its piece padded
// with a no-op), so where it goes is known from its position alone: the
// compiler takes one program after the other, keeping that machine's read
// counter and trace word in registers, and never waits on how long the code
// before it came out.
template <uint32_t COUNT>
void compile_instructions(CompiledPass& pass) {
  const Pieces& p = pieces();
  const Layout& l = layouts()[COUNT];
  constexpr uint32_t ROW = row_code(COUNT);
  uint8_t* const base = pass.write;
  const uint32_t first = pass.at;
  for (uint32_t k = 0; k < COUNT; ++k) {
    Machine& m = pass.machines[k];
    uint32_t reads = m.reads;
    uint64_t trace = m.trace;
    const Piece* const row = p.op[k];
    const uint32_t(&fetch)[4][2] = l.fetch[k];
    const uint32_t regs = regs_of(k);
    uint8_t* ins = pass.programs + k * config::PROGRAM_SIZE;
    uint32_t here = first + k * INSTRUCTION_CODE;
    for (uint32_t i = 0; i < config::INSTRUCTIONS; ++i, ins += config::INSTRUCTION_SIZE, here += ROW) {
      compile_instruction(ins, i, row, fetch, l.shared, regs, base, here, reads, trace, ahead_for(COUNT));
    }
    m.reads = reads;
    m.trace = trace;
  }
  for (uint32_t i = 0, at = first + COUNT * INSTRUCTION_CODE; i < config::INSTRUCTIONS; ++i, at += ROW) {
    VELQUOR_MEMCPY(base + at, STEP_BYTES, STEP_CODE);
  }
  pass.at = first + config::INSTRUCTIONS * ROW;
}

using PassCode = void(VELQUOR_JIT_ABI*)(Machine*, const uint8_t*, const uint8_t*);

}  // namespace

uint32_t max_group() {
  static const uint32_t most = machine_runs(SimdPath::avx512) ? MAX_GROUP : XMM_GROUP;
  return most;
}

bool can_compile(const uint8_t* rom, uint32_t rom_len, const CodeBuffer& code) {
  return code.write != nullptr && code.run != nullptr && code.size >= CODE_SIZE && rom_len >= config::ROM_MIN &&
         (rom_len & (rom_len - 1)) == 0 && (reinterpret_cast<uintptr_t>(rom) & 15) == 0;
}

void begin_pass(CompiledPass& pass, Machine* ms, uint8_t* programs, uint32_t count, const CodeBuffer& code) {
  const Pieces& p = pieces();
  const Layout& l = layouts()[count];
  uint64_t tag;
  VELQUOR_MEMCPY(&tag, code.write, 8);
  if (tag != (ROUTINES_TAG | count)) write_routines(code.write, count, l);
  pass.machines = ms;
  pass.count = count;
  pass.write = code.write;
  pass.run = code.run;
  pass.programs = programs;
  pass.entry = l.entry;
  uint8_t* at = code.write + l.entry;
  const uint32_t line_mask = ms[0].mask & ~(config::LINE_SIZE - 1);
  VELQUOR_MEMCPY(at, p.entry[count].bytes, FRAME);
  VELQUOR_MEMCPY(at + MASK_AT, &line_mask, 4);
  pass.at = l.entry + p.entry[count].len;

  CompileJob& job = pass.job;
  job = CompileJob{};
  job.rows = p.op;
  job.layout = &l;
  job.base = code.write;
  job.programs = programs;
  job.count = count;
  job.first = pass.at;
  for (uint32_t k = 0; k < count; ++k) {
    job.regs[k] = regs_of(k);
    job.reads[k] = ms[k].reads;
    job.trace[k] = ms[k].trace;
  }
}

void finish_pass(CompiledPass& pass) {
  CompileJob& job = pass.job;
  if (job.next == 0 && job.machine == 0) {
    // Nothing compiled yet: one program after the other, the faster order
    // when compiling has the core to itself.
    switch (pass.count) {
      case 1: compile_instructions<1>(pass); break;
      case 2: compile_instructions<2>(pass); break;
      case 3: compile_instructions<3>(pass); break;
      case 4: compile_instructions<4>(pass); break;
      case 5: compile_instructions<5>(pass); break;
      case 6: compile_instructions<6>(pass); break;
      case 7: compile_instructions<7>(pass); break;
      default: compile_instructions<8>(pass); break;
    }
  } else {
    job.finish();
    for (uint32_t k = 0; k < pass.count; ++k) {
      pass.machines[k].reads = job.reads[k];
      pass.machines[k].trace = job.trace[k];
    }
    pass.at = job.first + config::INSTRUCTIONS * row_code(pass.count);
  }
  const Pieces& p = pieces();
  VELQUOR_MEMCPY(pass.write + pass.at, p.exit[pass.count].bytes, FRAME);
  PassCode code;
  const void* entry = pass.run + pass.entry;
  VELQUOR_MEMCPY(&code, &entry, sizeof code);
  code(pass.machines, pass.machines[0].rom, pass.programs);
}

uint32_t longest_instruction() {
  const Pieces& p = pieces();
  uint32_t op = 0;
  for (const auto& piece : p.op[MAX_GROUP - 1]) op = piece.len > op ? piece.len : op;
  return 5 + op;
}

uint32_t longest_fetch_routine() {
  uint32_t longest = 0;
  const uint32_t counts[] = {XMM_GROUP, MAX_GROUP};
  for (uint32_t count : counts) {
    uint8_t scratch[2 * FETCH_ROUTINE];
    Emitter e{scratch};
    fetch_routine(e, count - 1, 3, true, wide(count));
    const uint32_t len = uint32_t(e.p - scratch);
    longest = len > longest ? len : longest;
  }
  return longest;
}

uint32_t longest_shared_routine() {
  uint32_t longest = 0;
  for (uint32_t s = 0; s < SHARED; ++s) {
    uint8_t scratch[2 * SHARED_ROUTINE];
    Emitter e{scratch};
    operation(e, SHARED_CODE_OF[s]);
    const uint32_t len = uint32_t(e.p - scratch) + 1;  // and ret
    longest = len > longest ? len : longest;
  }
  return longest;
}

#else

uint32_t max_group() { return 0; }
bool can_compile(const uint8_t*, uint32_t, const CodeBuffer&) { return false; }
void begin_pass(CompiledPass&, vm_detail::Machine*, uint8_t*, uint32_t, const CodeBuffer&) {}
void finish_pass(CompiledPass&) {}
uint32_t longest_instruction() { return 0; }
uint32_t longest_fetch_routine() { return 0; }
uint32_t longest_shared_routine() { return 0; }

#endif

}  // namespace velquor::jit
