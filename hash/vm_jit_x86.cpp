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
//   ebx  the address mask, M AND NOT 63
//   r8   operand a, then the result;  r9  operand b
//   rax, rcx, rdx, r10, r11  scratch (addresses, mul/div, square root, mix)
//   xmm(4k) .. xmm(4k+3)     machine k's memory accumulator X, 64 bytes, in a
//                            group of up to XMM_GROUP; in a larger one, zmm(k)
//                            where the batch runs AVX-512, else ymm(2k) and
//                            ymm(2k+1)
// Registers R live in the machine structs: a result is stored and the next
// reader loads it, which the core forwards from the store in a few cycles.
// rbx and r12 are saved and restored (r12 only keeps the frame's size as it
// was); the square root borrows xmm15 and parks its X bytes on the stack
// (PARK below). The programs' argument is not read: the code holds all it
// needs of them.
//
// Each instruction is straight code: the prefetches, its two operands, its
// operation and the store of its result, with register offsets, keys and the
// words the read counter picks patched in as displacements and immediates
// (vm_jit_compile.h puts it together from templates). There is no branch in
// it but the square root's call, so the branch predictor holds nothing about
// it that the last pass could have left wrong: when each instruction was a
// call of a routine picked by its flags, at the addresses the last pass's
// calls had used, the stale call targets cost about as much as the run's own
// work (bench/RESULTS.md). The long operations other than the square root
// are copied whole too; the square root is called, since it is long and
// borrows a vector register, and a call target that is always the same one
// is never stale.
//
// Prefetching. The core's window holds only a few machine instructions, and
// a ROM read costs a memory latency. Each instruction therefore first
// prefetches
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
static_assert(XMM_GROUP * 4 <= 16 && MAX_GROUP * 2 <= 16 && STREAMED_GROUP <= 32,
              "X of every machine of a group fits the vector registers");
static_assert(STREAMED_GROUP * MACHINE_BYTES <= 0xffff, "register offsets fit 16 bits");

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

// The most machines of a group that keeps X where `kind` says.
constexpr uint32_t group_of(uint32_t kind) {
  return kind == X_IN_XMM ? XMM_GROUP : kind == X_IN_YMM ? MAX_GROUP : STREAMED_GROUP;
}

uint32_t x_at(uint32_t machine, uint32_t part) { return machine * MACHINE_BYTES + X_AT + 16 * part; }

// movdqu xmm(n), [rdi + at]   or, with store, movdqu [rdi + at], xmm(n)
void move_x(Emitter& e, uint32_t n, uint32_t at, bool store) {
  e.u8(0xF3);
  if (n >= 8) e.u8(0x44);
  e.put({uint8_t(0x0F), uint8_t(store ? 0x7F : 0x6F), uint8_t(0x87 | ((n & 7) << 3))});
  e.u32(at);
}

// Where a group of `count` machines keeps X.
constexpr XKind kind_of(uint32_t count, bool zmm) {
  return count <= XMM_GROUP ? X_IN_XMM : zmm ? X_IN_ZMM : X_IN_YMM;
}

// vmovdqu ymm(n), [rdi + at]   or, with store, vmovdqu [rdi + at], ymm(n)
void move_ymm_x(Emitter& e, uint32_t n, uint32_t at, bool store) {
  // VEX (two bytes): R from n, no vvvv, 256 bits, prefix F3.
  e.put({uint8_t(0xC5), uint8_t((n < 8 ? 0x80 : 0x00) | 0x7E), uint8_t(store ? 0x7F : 0x6F),
         uint8_t(0x87 | ((n & 7) << 3))});
  e.u32(at);
}

// X of the group's machines into their registers, or back.
void move_group_x(Emitter& e, uint32_t count, XKind kind, bool store);

// EVEX's first payload byte for map 0F with register n < 32 in ModRM.reg:
// R and R' (both inverted) give its bits 3 and 4; X and B unset.
constexpr uint8_t evex_p0(uint32_t n) { return uint8_t(0x01 | (n & 8 ? 0 : 0x80) | 0x60 | (n & 16 ? 0 : 0x10)); }
// EVEX's third payload byte for 512 bits with register n in vvvv: V'
// (inverted) gives its bit 4.
constexpr uint8_t evex_p2(uint32_t n) { return uint8_t(0x40 | (n & 16 ? 0 : 0x08)); }

// vmovdqu64 zmm(n), [rdi + at]   or, with store, vmovdqu64 [rdi + at], zmm(n); n < 32
void move_wide_x(Emitter& e, uint32_t n, uint32_t at, bool store) {
  // EVEX: map 0F, W1, prefix F3, 512 bits.
  e.put({uint8_t(0x62), evex_p0(n), uint8_t(0xFE), uint8_t(0x48), uint8_t(store ? 0x7F : 0x6F),
         uint8_t(0x87 | ((n & 7) << 3))});
  e.u32(at);
}

// Offsets from rdi for machine k of a group.
uint32_t regs_of(uint32_t machine) { return machine * MACHINE_BYTES + REGS_AT; }

// Templates are emitted into room to spare and cut to their copy's size: a
// longer one shows as templates_fit() false. Patches are recorded by name; a
// patch a template does not have aims at its end (see Segment).
template <uint32_t COPY, uint32_t PATCHES>
struct Building {
  static constexpr uint32_t NONE = ~uint32_t(0);
  uint8_t bytes[4 * COPY] = {};
  Emitter e{bytes};
  uint32_t at[PATCHES];
  Building() {
    for (uint32_t& a : at) a = NONE;
  }
  // The next 4 (or 1) bytes are patch `which`.
  void patch32(uint32_t which) {
    at[which] = uint32_t(e.p - bytes);
    e.u32(0);
  }
  void patch8(uint32_t which) {
    at[which] = uint32_t(e.p - bytes);
    e.u8(0);
  }
  Segment<COPY, PATCHES> done() const {
    Segment<COPY, PATCHES> s{};
    s.len = uint32_t(e.p - bytes);
    for (uint32_t k = 0; k < PATCHES; ++k) s.at[k] = at[k] == NONE ? s.len : at[k];
    VELQUOR_MEMCPY(s.bytes, bytes, COPY);
    return s;
  }
};
template <uint32_t COPY, uint32_t PATCHES>
bool fits(const Segment<COPY, PATCHES>& s) {
  return s.len <= COPY;
}

// eax = low 32 bits of R[patched] ^ patched key: mov eax, [rdi + disp32]; xor eax, imm32
template <class B>
void register_xor_key(B& b, uint32_t reg, uint32_t key) {
  b.e.put(x86::MOV_EAX_RDI_DISP32);
  b.patch32(reg);
  b.e.put(x86::XOR_EAX_IMM32);
  b.patch32(key);
}

// The far prefetch: the guessed first line of a later instruction.
void far_prefetch(Building<READS_COPY, READS_PATCHES>& b) {
  register_xor_key(b, FAR_REG, FAR_KEY);
  b.e.put(x86::AND_EAX_EBX);
  b.e.put(x86::PREFETCHT0_RSI_RAX);
}

// The near prefetch: a soon instruction's B line from the word its A line
// yields (only the low half of that word enters B's address).
void near_prefetch(Building<OPERATION_COPY, OPERATION_PATCHES>& b) {
  register_xor_key(b, NEAR_REG_A, NEAR_KEY_A);
  b.e.put(x86::AND_EAX_EBX);
  b.e.put(x86::MOV_R10D_RSI_RAX_DISP8);
  b.patch8(NEAR_WORD_A);
  b.e.put(x86::BSWAP_R10D);
  b.e.put(x86::XOR_R10D_RDI_DISP32);
  b.patch32(NEAR_REG_B);
  b.e.put(x86::XOR_R10D_IMM32);
  b.patch32(NEAR_KEY_B);
  b.e.put(x86::AND_R10D_EBX);
  b.e.put(x86::PREFETCHT0_RSI_R10);
}

// Operand a into r8 (b: r9) for machine k: from R[patched], or from the ROM:
// the line address from R[source] and the key (and r8d, A's word, when
// with_a), masked by ebx; X ^= the line (aligned: the ROM starts on 16
// bytes, lines on 64); then the line's big-endian word at the patched offset.
void operand(Building<READS_COPY, READS_PATCHES>& b, uint32_t machine, bool b_operand, bool from_rom, bool with_a,
             XKind kind) {
  const uint32_t reg = b_operand ? B_REG : A_REG, key = b_operand ? B_KEY : A_KEY;
  if (!from_rom) {
    b.e.put(b_operand ? x86::MOV_R9_RDI_DISP32 : x86::MOV_R8_RDI_DISP32);
    b.patch32(reg);
    return;
  }
  register_xor_key(b, reg, key);
  if (with_a) b.e.put(x86::XOR_EAX_R8D);
  b.e.put(x86::AND_EAX_EBX);
  if (kind == X_IN_ZMM) {
    // vpxorq zmm(k), zmm(k), [rsi + rax] (EVEX: map 0F, W1, prefix 66, vvvv = k, 512 bits)
    b.e.put({uint8_t(0x62), evex_p0(machine), uint8_t(0x85 | ((~machine & 15) << 3)), evex_p2(machine), uint8_t(0xEF),
             uint8_t(0x04 | ((machine & 7) << 3)), uint8_t(0x06)});
  }
  for (uint32_t half = 0; half < 2 && kind == X_IN_YMM; ++half) {
    const uint32_t n = 2 * machine + half;
    // vpxor ymm(n), ymm(n), [rsi + rax + 32 half] (VEX, two bytes: R and vvvv from n, 256 bits, prefix 66)
    b.e.put({uint8_t(0xC5), uint8_t((n < 8 ? 0x80 : 0x00) | ((~n & 15) << 3) | 0x05), uint8_t(0xEF),
             uint8_t(0x44 | ((n & 7) << 3)), uint8_t(0x06), uint8_t(32 * half)});
  }
  for (uint32_t part = 0; part < 4 && kind == X_IN_XMM; ++part) {
    const uint32_t n = 4 * machine + part;
    // pxor xmm(n), [rsi + rax + 16 part]
    b.e.put({uint8_t(0x66), uint8_t(n >= 8 ? 0x44 : 0x40), uint8_t(0x0F), uint8_t(0xEF),
             uint8_t(0x44 | ((n & 7) << 3)), uint8_t(0x06), uint8_t(16 * part)});
  }
  b.e.put(b_operand ? x86::MOV_R9_RSI_RAX_DISP8 : x86::MOV_R8_RSI_RAX_DISP8);
  b.patch8(b_operand ? B_WORD : A_WORD);
  b.e.put(b_operand ? x86::BSWAP_R9 : x86::BSWAP_R8);
}

// An instruction's reads for machine k, by its flags' two bits: the far
// prefetch, then operand A, then operand B.
ReadsSegment reads_segment(uint32_t machine, uint32_t flags, XKind kind) {
  Building<READS_COPY, READS_PATCHES> b;
  const bool a_rom = (flags & instruction::A_FROM_ROM) != 0, b_rom = (flags & instruction::B_FROM_ROM) != 0;
  far_prefetch(b);
  operand(b, machine, false, a_rom, false, kind);
  operand(b, machine, true, b_rom, a_rom, kind);
  return b.done();
}

// Operations long enough to be called rather than copied.
constexpr bool called(uint32_t code) { return code == 6; }
constexpr uint32_t SHARED_CODE_OF[SHARED] = {4, 5, 6, 13, 6};
static_assert(SHARED_CODE_OF[CALLED_SHARED] == 6 && SHARED_CODE_OF[CALLED_SHARED_YMM] == 6,
              "the called copies are the square root's");

// Shared routine s: its operation (the YMM form of the square root for
// CALLED_SHARED_YMM), then ret.
void shared_routine(Emitter& e, uint32_t s) {
  if (s == CALLED_SHARED_YMM) {
    emit_sqrt_xor_ymm(e);
  } else {
    operation(e, SHARED_CODE_OF[s]);
  }
  e.put(x86::RET);
}

// The operation on r8 and r9, or a call of its shared copy, then
// mov [rdi + disp32], r8: the destination is known when compiling, so the
// store's address is known the moment it issues, and later loads of
// registers need not wait to learn whether they read its result. Then, with
// `near`, the near prefetch.
OperationSegment operation_segment(uint32_t code, bool near) {
  Building<OPERATION_COPY, OPERATION_PATCHES> b;
  if (near) near_prefetch(b);
  if (called(code)) {
    b.e.put(x86::CALL_REL32);
    b.patch32(OPERATION_CALL);
  } else {
    operation(b.e, code);
  }
  b.e.put(x86::MOV_RDI_DISP32_R8);
  b.patch32(OPERATION_STORE);
  if (!called(code)) b.at[OPERATION_CALL] = b.at[OPERATION_STORE];  // the store's patch overwrites it
  return b.done();
}

// The entry and exit of a compiled pass.
struct Frame {
  alignas(16) uint8_t bytes[FRAME_CODE];
  uint32_t len;
};
// The entry's mask immediate is patched in at this offset.
constexpr uint32_t MASK_AT = ENTER_BYTES + 1;

struct Pieces {
  Templates templates;
  Frame entry[X_KINDS][STREAMED_GROUP + 1], exit[X_KINDS][STREAMED_GROUP + 1];  // by kind, then machines in the group
  bool fit;
};

void move_group_x(Emitter& e, uint32_t count, XKind kind, bool store) {
  for (uint32_t k = 0; k < count; ++k) {
    if (kind == X_IN_ZMM) {
      move_wide_x(e, k, x_at(k, 0), store);
    } else if (kind == X_IN_YMM) {
      for (uint32_t half = 0; half < 2; ++half) move_ymm_x(e, 2 * k + half, x_at(k, 2 * half), store);
    } else {
      for (uint32_t part = 0; part < 4; ++part) move_x(e, 4 * k + part, x_at(k, part), store);
    }
  }
}

Pieces build_pieces() {
  Pieces p{};
  Templates& t = p.templates;
  p.fit = true;
  for (uint32_t w = 0; w < X_KINDS; ++w) {
    for (uint32_t k = 0; k < group_of(w); ++k) {
      for (uint32_t flags = 0; flags < 4; ++flags) {
        t.reads[w].of[k][flags] = reads_segment(k, flags, XKind(w));
        const ReadsSegment& r = t.reads[w].of[k][flags];
        p.fit = p.fit && fits(r) && r.at[FAR_REG] == FAR_REG_AT && r.at[FAR_KEY] == FAR_KEY_AT;
      }
    }
  }
  for (uint32_t near = 0; near < 2; ++near) {
    for (uint32_t code = 0; code < 16; ++code) {
      t.operation[near][code] = operation_segment(code, near != 0);
      p.fit = p.fit && fits(t.operation[near][code]);
    }
  }
  for (uint32_t w = 0; w < X_KINDS; ++w) {
    for (uint32_t count = 1; count <= group_of(w); ++count) {
      // the frame; mov ebx, line mask; X into its registers
      Frame& entry = p.entry[w][count];
      Emitter e{entry.bytes};
      enter_frame(e);
      e.put(x86::MOV_EBX_IMM32);
      e.u32(0);
      move_group_x(e, count, XKind(w), false);
      entry.len = uint32_t(e.p - entry.bytes);
      // X back; (vzeroupper, so that the caller's SSE code pays no state
      // change); the frame left
      Frame& exit = p.exit[w][count];
      e = Emitter{exit.bytes};
      move_group_x(e, count, XKind(w), true);
      if (w != X_IN_XMM) e.put(x86::VZEROUPPER);
      leave_frame(e);
      exit.len = uint32_t(e.p - exit.bytes);
    }
  }
  return p;
}

const Pieces& pieces() {
  static const Pieces p = build_pieces();
  return p;
}

// The shared routines at the start of the code buffer: written once and
// kept, because rewriting code the core has just run costs it a flush. A tag
// records that they are there.
constexpr uint64_t ROUTINES_TAG = 0x7672716a69740200;  // "vrqjit", then the layout's version
constexpr uint32_t ROUTINES_AT = 64;

Layout layout() {
  Layout l{};
  uint32_t at = ROUTINES_AT;
  for (uint32_t s = 0; s < SHARED; ++s, at += SHARED_ROUTINE) l.shared[s] = at;
  l.entry = at;
  return l;
}

void write_routines(uint8_t* base, const Layout& l) {
  for (uint32_t s = 0; s < SHARED; ++s) {
    Emitter e{base + l.shared[s]};
    shared_routine(e, s);
  }
  VELQUOR_MEMCPY(base, &ROUTINES_TAG, 8);
}

using PassCode = void(VELQUOR_JIT_ABI*)(Machine*, const uint8_t*, const uint8_t*);

}  // namespace

uint32_t max_group() {
  static const uint32_t most = machine_runs(SimdPath::avx512) || machine_runs(SimdPath::avx2) ? MAX_GROUP : XMM_GROUP;
  return most;
}

bool can_compile(const uint8_t* rom, uint32_t rom_len, const CodeBuffer& code) {
  return code.write != nullptr && code.run != nullptr && code.size >= CODE_SIZE && rom_len >= config::ROM_MIN &&
         (rom_len & (rom_len - 1)) == 0 && (reinterpret_cast<uintptr_t>(rom) & 15) == 0;
}

namespace {

// A job for machines ms[0..count) (at most MAX_GROUP) of a group that keeps X
// where `kind` says, machine 0 of the job being machine `first` of the group,
// its code starting at `here`.
void start_job(CompileJob& job, XKind kind, uint8_t* write, Machine* ms, uint32_t first, uint8_t* programs,
               uint32_t count, uint32_t here) {
  const Pieces& p = pieces();
  static const Layout l = layout();
  job = CompileJob{};
  job.templates = &p.templates;
  job.reads_of = p.templates.reads[kind].of + first;
  job.base = write;
  job.programs = programs;
  job.count = count;
  job.here = here;
  job.called = l.shared[kind == X_IN_YMM ? CALLED_SHARED_YMM : CALLED_SHARED];
  for (uint32_t k = 0; k < count; ++k) {
    job.regs[k] = regs_of(first + k);
    job.reads[k] = ms[k].reads;
    job.trace[k] = ms[k].trace;
  }
}

// The entry of a pass of `count` machines: the routines written if the buffer
// lacks them, the frame and X loaded. Returns where the instructions begin.
uint32_t enter_pass(CompiledPass& pass, Machine* ms, uint8_t* programs, uint32_t count, const CodeBuffer& code,
                    XKind kind) {
  const Pieces& p = pieces();
  static const Layout l = layout();
  uint64_t tag;
  VELQUOR_MEMCPY(&tag, code.write, 8);
  if (tag != ROUTINES_TAG) write_routines(code.write, l);
  pass.machines = ms;
  pass.count = count;
  pass.write = code.write;
  pass.run = code.run;
  pass.programs = programs;
  pass.entry = l.entry;
  pass.kind = kind;
  uint8_t* at = code.write + l.entry;
  const uint32_t line_mask = ms[0].mask & ~(config::LINE_SIZE - 1);
  VELQUOR_MEMCPY(at, p.entry[kind][count].bytes, FRAME_CODE);
  VELQUOR_MEMCPY(at + MASK_AT, &line_mask, 4);
  return l.entry + p.entry[kind][count].len;
}

// Gives each machine of a job its read counter and trace word back.
void leave_job(const CompileJob& job, Machine* ms) {
  for (uint32_t k = 0; k < job.count; ++k) {
    ms[k].reads = job.reads[k];
    ms[k].trace = job.trace[k];
  }
}

// The exit at `end`, then the pass run.
void run_pass(CompiledPass& pass, uint32_t end) {
  const Pieces& p = pieces();
  VELQUOR_MEMCPY(pass.write + end, p.exit[pass.kind][pass.count].bytes, FRAME_CODE);
  PassCode code;
  const void* entry = pass.run + pass.entry;
  VELQUOR_MEMCPY(&code, &entry, sizeof code);
  code(pass.machines, pass.machines[0].rom, pass.programs);
}

}  // namespace

void begin_pass(CompiledPass& pass, Machine* ms, uint8_t* programs, uint32_t count, const CodeBuffer& code,
                bool zmm) {
  const XKind kind = kind_of(count, zmm);
  const uint32_t here = enter_pass(pass, ms, programs, count, code, kind);
  start_job(pass.job, kind, code.write, ms, 0, programs, count, here);
}

void finish_pass(CompiledPass& pass) {
  CompileJob& job = pass.job;
  job.finish();
  leave_job(job, pass.machines);
  run_pass(pass, job.here);
}

bool streams_run() {
  static const bool runs = machine_runs(SimdPath::avx512);
  return runs;
}

void begin_streams(StreamedPass& s, Machine* ms, uint8_t* programs, const CodeBuffer& code) {
  CompiledPass& pass = s.pass;
  const uint32_t here = enter_pass(pass, ms, programs, STREAMED_GROUP, code, X_IN_ZMM);
  start_job(pass.job, X_IN_ZMM, code.write, ms, 0, programs, MAX_GROUP, here);
  pass.job.stream = 1;
  pass.job.rows = &s.rows;
}

void next_stream(StreamedPass& s) {
  CompileJob& job = s.pass.job;
  job.finish();
  const uint32_t done = job.stream;  // 1 + the index of the stream just compiled
  const uint32_t first = done * MAX_GROUP;
  leave_job(job, s.pass.machines + first - MAX_GROUP);
  // The next stream on a fresh 64 bytes (what the last copy wrote past the
  // end of this one is never run).
  const uint32_t here = (job.here + 63) & ~uint32_t(63);
  start_job(job, X_IN_ZMM, s.pass.write, s.pass.machines + first, first,
            s.pass.programs + size_t(first) * config::PROGRAM_SIZE, MAX_GROUP, here);
  job.stream = done + 1;
  job.rows = &s.rows;
  patch32(s.pass.write + s.rows.jump[done - 1][0], here - (s.rows.jump[done - 1][0] + 4));
}

void finish_streams(StreamedPass& s) {
  CompileJob& job = s.pass.job;
  job.finish();
  leave_job(job, s.pass.machines + (job.stream - 1) * MAX_GROUP);
  run_pass(s.pass, job.here);
}

uint32_t longest_instruction() {
  const Templates& t = pieces().templates;
  uint32_t longest = 0;
  for (uint32_t w = 0; w < X_KINDS; ++w) {
    for (uint32_t k = 0; k < group_of(w); ++k) {
      uint32_t reads = 0, op = 0;
      for (const auto& s : t.reads[w].of[k]) reads = s.len > reads ? s.len : reads;
      for (const auto& by : t.operation) {
        for (const auto& s : by) op = s.len > op ? s.len : op;
      }
      const uint32_t len = reads + op;
      longest = len > longest ? len : longest;
    }
  }
  return longest;
}

uint32_t longest_shared_routine() {
  uint32_t longest = 0;
  for (uint32_t s = 0; s < SHARED; ++s) {
    uint8_t scratch[2 * SHARED_ROUTINE];
    Emitter e{scratch};
    shared_routine(e, s);
    const uint32_t len = uint32_t(e.p - scratch);
    longest = len > longest ? len : longest;
  }
  return longest;
}

uint32_t longest_frame() {
  const Pieces& p = pieces();
  uint32_t longest = 0;
  for (uint32_t w = 0; w < X_KINDS; ++w) {
    for (uint32_t count = 1; count <= group_of(w); ++count) {
      longest = p.entry[w][count].len > longest ? p.entry[w][count].len : longest;
      longest = p.exit[w][count].len > longest ? p.exit[w][count].len : longest;
    }
  }
  return longest;
}

bool templates_fit() { return pieces().fit; }

#else

uint32_t max_group() { return 0; }
bool can_compile(const uint8_t*, uint32_t, const CodeBuffer&) { return false; }
void begin_pass(CompiledPass&, vm_detail::Machine*, uint8_t*, uint32_t, const CodeBuffer&, bool) {}
void finish_pass(CompiledPass&) {}
bool streams_run() { return false; }
void begin_streams(StreamedPass&, vm_detail::Machine*, uint8_t*, const CodeBuffer&) {}
void next_stream(StreamedPass&) {}
void finish_streams(StreamedPass&) {}
uint32_t longest_instruction() { return 0; }
uint32_t longest_shared_routine() { return 0; }
uint32_t longest_frame() { return 0; }
bool templates_fit() { return true; }

#endif

}  // namespace velquor::jit
