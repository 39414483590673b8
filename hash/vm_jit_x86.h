// The x86-64 encodings of the compiled machine and the emitters of its
// operations, shared by the compiler (vm_jit_x86.cpp) and the test view that
// runs one operation alone (vm_jit_test_view.cpp). The registers play the
// roles vm_jit_x86.cpp lists: r8 = a and the result, r9 = b, rdi the
// machines, rsi the ROM, ebx the mask.
//
// Internal to the hash module; only those two files include it, neither
// compiled with vector flags.
#ifndef VELQUOR_HASH_VM_JIT_X86_H
#define VELQUOR_HASH_VM_JIT_X86_H

#include <stddef.h>
#include <stdint.h>

#include "hash/bytes.h"
#include "hash/vm_jit.h"
#include "hash/vm_ops.h"

#if VELQUOR_JIT

namespace velquor::jit {

struct Emitter {
  uint8_t* p;

  template <size_t N>
  void put(const uint8_t (&b)[N]) {
    VELQUOR_MEMCPY(p, b, N);
    p += N;
  }
  void u8(uint8_t b) { *p++ = b; }
  void u32(uint32_t v) {
    VELQUOR_MEMCPY(p, &v, 4);  // x86 is little-endian, as its immediates are
    p += 4;
  }
  void u64(uint64_t v) {
    VELQUOR_MEMCPY(p, &v, 8);
    p += 8;
  }
};

// The calling convention, the one place where Windows and System V differ.
// The code is System V code everywhere: on Windows it is called through a
// function type marked sysv_abi, so the compiler at the call passes the
// arguments in rdi, rsi and rdx and keeps itself what Windows would have the
// callee keep (rdi, rsi, xmm6 to xmm15); the code calls nothing outside the
// buffer, so no shadow space or alignment is owed to anyone. What remains is
// the stack below rsp: System V leaves 128 bytes there to a leaf function (the
// red zone), Windows leaves nothing. So on Windows the entry reserves
// PARK_ROOM bytes and the square root parks xmm15 above its return address,
// inside them; on System V it parks in the red zone.
#if defined(_WIN32)
#define VELQUOR_JIT_ABI __attribute__((sysv_abi))
inline constexpr uint8_t PARK = 0x08;       // [rsp + 8] in a routine the pass calls
inline constexpr uint8_t PARK_ROOM = 0x28;  // reserved by the entry; 40 leaves rsp 16-byte aligned
#else
#define VELQUOR_JIT_ABI
inline constexpr uint8_t PARK = 0xE0;  // [rsp - 32]
inline constexpr uint8_t PARK_ROOM = 0;
#endif

// The fixed encodings the compiler puts together, named after the
// instruction they encode (Intel operand order: destination first), in the
// register roles above. A name ending in DISP32 or IMM is an instruction
// whose displacement or immediate follows; encodings whose register varies
// are written by the functions that emit them (move_x, rom_operand, ...).
namespace x86 {
using Code = uint8_t;
// Frame, calls
inline constexpr Code PUSH_RBX[] = {0x53};
inline constexpr Code PUSH_R12[] = {0x41, 0x54};
inline constexpr Code POP_R12[] = {0x41, 0x5C};
inline constexpr Code POP_RBX[] = {0x5B};
inline constexpr Code SUB_RSP_PARK_ROOM[] = {0x48, 0x83, 0xEC, PARK_ROOM};
inline constexpr Code ADD_RSP_PARK_ROOM[] = {0x48, 0x83, 0xC4, PARK_ROOM};
inline constexpr Code RET[] = {0xC3};
inline constexpr Code CALL_REL32[] = {0xE8};
inline constexpr Code MOV_EBX_IMM32[] = {0xBB};
inline constexpr Code MOV_R12_RDX[] = {0x49, 0x89, 0xD4};
inline constexpr Code MOV_R8_RDI[] = {0x49, 0x89, 0xF8};
inline constexpr Code MOV_R9_RSI[] = {0x49, 0x89, 0xF1};
inline constexpr Code VZEROUPPER[] = {0xC5, 0xF8, 0x77};
// Operand fetch and prefetch (disp32 and imm32 patched in by the compiler)
inline constexpr Code MOV_EAX_RDI_DISP32[] = {0x8B, 0x87};        // mov eax, [rdi + disp32]
inline constexpr Code XOR_EAX_IMM32[] = {0x35};
inline constexpr Code MOV_R8_RDI_DISP32[] = {0x4C, 0x8B, 0x87};   // mov r8, [rdi + disp32]
inline constexpr Code MOV_R9_RDI_DISP32[] = {0x4C, 0x8B, 0x8F};
inline constexpr Code MOV_R8_RSI_RAX_DISP8[] = {0x4C, 0x8B, 0x44, 0x06};  // mov r8, [rsi + rax + disp8]
inline constexpr Code MOV_R9_RSI_RAX_DISP8[] = {0x4C, 0x8B, 0x4C, 0x06};
inline constexpr Code MOV_R10D_RSI_RAX_DISP8[] = {0x44, 0x8B, 0x54, 0x06};
inline constexpr Code BSWAP_R10D[] = {0x41, 0x0F, 0xCA};
inline constexpr Code XOR_R10D_RDI_DISP32[] = {0x44, 0x33, 0x97};  // xor r10d, [rdi + disp32]
inline constexpr Code XOR_R10D_IMM32[] = {0x41, 0x81, 0xF2};
inline constexpr Code AND_R10D_EBX[] = {0x41, 0x21, 0xDA};
inline constexpr Code PREFETCHT0_RSI_R10[] = {0x42, 0x0F, 0x18, 0x0C, 0x16};  // prefetcht0 [rsi + r10]
inline constexpr Code MOVZX_ECX_BYTE_R12_DISP32[] = {0x41, 0x0F, 0xB6, 0x8C, 0x24};
inline constexpr Code MOV_EAX_R12_DISP32[] = {0x41, 0x8B, 0x84, 0x24};
inline constexpr Code XOR_EAX_RDI_RCX8_DISP32[] = {0x33, 0x84, 0xCF};  // xor eax, [rdi + rcx*8 + disp32]
inline constexpr Code MOV_R8_RDI_RCX8_DISP32[] = {0x4C, 0x8B, 0x84, 0xCF};
inline constexpr Code MOV_R9_RDI_RCX8_DISP32[] = {0x4C, 0x8B, 0x8C, 0xCF};
inline constexpr Code MOV_RDI_DISP32_R8[] = {0x4C, 0x89, 0x87};  // mov [rdi + disp32], r8
inline constexpr Code BSWAP_EAX[] = {0x0F, 0xC8};
inline constexpr Code XOR_EAX_R8D[] = {0x44, 0x31, 0xC0};
inline constexpr Code XOR_EAX_R10D[] = {0x44, 0x31, 0xD0};
inline constexpr Code AND_EAX_EBX[] = {0x21, 0xD8};
inline constexpr Code ADD_RAX_RCX[] = {0x48, 0x01, 0xC8};
inline constexpr Code PREFETCHT0_RSI_RAX[] = {0x0F, 0x18, 0x0C, 0x06};  // prefetcht0 [rsi + rax]
inline constexpr Code MOV_R8_RSI_RAX[] = {0x4C, 0x8B, 0x04, 0x06};      // mov r8, [rsi + rax]
inline constexpr Code MOV_R9_RSI_RAX[] = {0x4C, 0x8B, 0x0C, 0x06};
inline constexpr Code MOV_R10_RSI_RAX[] = {0x4C, 0x8B, 0x14, 0x06};
inline constexpr Code BSWAP_R8[] = {0x49, 0x0F, 0xC8};
inline constexpr Code BSWAP_R9[] = {0x49, 0x0F, 0xC9};
inline constexpr Code BSWAP_R10[] = {0x49, 0x0F, 0xCA};
// Operations
inline constexpr Code ADD_R8_R9[] = {0x4D, 0x01, 0xC8};
inline constexpr Code SUB_R8_R9[] = {0x4D, 0x29, 0xC8};
inline constexpr Code IMUL_R8_R9[] = {0x4D, 0x0F, 0xAF, 0xC1};
inline constexpr Code XOR_R8_R9[] = {0x4D, 0x31, 0xC8};
inline constexpr Code AND_R8_R9[] = {0x4D, 0x21, 0xC8};
inline constexpr Code OR_R8_R9[] = {0x4D, 0x09, 0xC8};
inline constexpr Code NOT_R8[] = {0x49, 0xF7, 0xD0};
inline constexpr Code MOV_RAX_R8[] = {0x4C, 0x89, 0xC0};
inline constexpr Code MOV_R8_RAX[] = {0x49, 0x89, 0xC0};
inline constexpr Code MOV_R8_RDX[] = {0x49, 0x89, 0xD0};
inline constexpr Code MOV_R8_R11[] = {0x4D, 0x89, 0xD8};
inline constexpr Code MOV_RCX_R9[] = {0x4C, 0x89, 0xC9};
inline constexpr Code MUL_R9[] = {0x49, 0xF7, 0xE1};  // rdx:rax = rax * r9
inline constexpr Code ROL_R8_CL[] = {0x49, 0xD3, 0xC0};  // the count is taken mod 64
inline constexpr Code ROR_R8_CL[] = {0x49, 0xD3, 0xC8};
// Division and remainder
inline constexpr Code XOR_EDX_EDX[] = {0x31, 0xD2};
inline constexpr Code MOV_ECX_1[] = {0xB9, 0x01, 0x00, 0x00, 0x00};
inline constexpr Code TEST_R9_R9[] = {0x4D, 0x85, 0xC9};
inline constexpr Code CMOVNZ_RCX_R9[] = {0x49, 0x0F, 0x45, 0xC9};
inline constexpr Code DIV_RCX[] = {0x48, 0xF7, 0xF1};  // rax = rdx:rax / rcx, rdx = the remainder
inline constexpr Code MOV_R10_IMM64[] = {0x49, 0xBA};  // then the 8-byte immediate
inline constexpr Code XOR_R10_R8[] = {0x4D, 0x31, 0xC2};
inline constexpr Code CMOVZ_RAX_R10[] = {0x49, 0x0F, 0x44, 0xC2};
inline constexpr Code CMOVZ_RDX_R10[] = {0x49, 0x0F, 0x44, 0xD2};
// Square root
inline constexpr Code SHR_RAX_1[] = {0x48, 0xD1, 0xE8};
inline constexpr Code MOVDQU_PARK_XMM15[] = {0xF3, 0x44, 0x0F, 0x7F, 0x7C, 0x24, PARK};  // movdqu [rsp + PARK], xmm15
inline constexpr Code MOVDQU_XMM15_PARK[] = {0xF3, 0x44, 0x0F, 0x6F, 0x7C, 0x24, PARK};  // movdqu xmm15, [rsp + PARK]
inline constexpr Code CVTSI2SD_XMM15_RAX[] = {0xF2, 0x4C, 0x0F, 0x2A, 0xF8};
inline constexpr Code ADDSD_XMM15_XMM15[] = {0xF2, 0x45, 0x0F, 0x58, 0xFF};
inline constexpr Code SQRTSD_XMM15_XMM15[] = {0xF2, 0x45, 0x0F, 0x51, 0xFF};
inline constexpr Code CVTTSD2SI_RAX_XMM15[] = {0xF2, 0x49, 0x0F, 0x2C, 0xC7};
inline constexpr Code MOV_ECX_FFFFFFFF[] = {0xB9, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Code CMP_RAX_RCX[] = {0x48, 0x39, 0xC8};
inline constexpr Code CMOVA_RAX_RCX[] = {0x48, 0x0F, 0x47, 0xC1};
inline constexpr Code MOV_RDX_RAX[] = {0x48, 0x89, 0xC2};
inline constexpr Code IMUL_RDX_RAX[] = {0x48, 0x0F, 0xAF, 0xD0};
inline constexpr Code CMP_R8_RDX[] = {0x49, 0x39, 0xD0};
inline constexpr Code SBB_RAX_0[] = {0x48, 0x83, 0xD8, 0x00};
inline constexpr Code LEA_RDX_RAX_1[] = {0x48, 0x8D, 0x50, 0x01};  // lea rdx, [rax + 1]
inline constexpr Code IMUL_RDX_RDX[] = {0x48, 0x0F, 0xAF, 0xD2};
inline constexpr Code XOR_R10D_R10D[] = {0x45, 0x31, 0xD2};
inline constexpr Code SETAE_R10B[] = {0x41, 0x0F, 0x93, 0xC2};
inline constexpr Code XOR_R11D_R11D[] = {0x45, 0x31, 0xDB};
inline constexpr Code SETB_R11B[] = {0x41, 0x0F, 0x92, 0xC3};
inline constexpr Code AND_R10_R11[] = {0x4D, 0x21, 0xDA};
inline constexpr Code ADD_RAX_R10[] = {0x4C, 0x01, 0xD0};
inline constexpr Code XOR_RAX_R9[] = {0x4C, 0x31, 0xC8};
// Square root where X is in YMM registers: ymm15 parked whole, VEX encodings
inline constexpr Code VMOVDQU_PARK_YMM15[] = {0xC5, 0x7E, 0x7F, 0x7C, 0x24, PARK};  // vmovdqu [rsp + PARK], ymm15
inline constexpr Code VMOVDQU_YMM15_PARK[] = {0xC5, 0x7E, 0x6F, 0x7C, 0x24, PARK};
inline constexpr Code VCVTSI2SD_XMM15_RAX[] = {0xC4, 0x61, 0x83, 0x2A, 0xF8};  // vcvtsi2sd xmm15, xmm15, rax
inline constexpr Code VADDSD_XMM15_XMM15[] = {0xC4, 0x41, 0x03, 0x58, 0xFF};
inline constexpr Code VSQRTSD_XMM15_XMM15[] = {0xC4, 0x41, 0x03, 0x51, 0xFF};
inline constexpr Code VCVTTSD2SI_RAX_XMM15[] = {0xC4, 0xC1, 0xFB, 0x2C, 0xC7};
// Mix
inline constexpr Code LEA_R10_R8_R9[] = {0x4F, 0x8D, 0x14, 0x08};  // lea r10, [r8 + r9]
inline constexpr Code MOV_R11_IMM64[] = {0x49, 0xBB};
inline constexpr Code MOV_RAX_IMM64[] = {0x48, 0xB8};
inline constexpr Code XOR_R11_R10[] = {0x4D, 0x31, 0xD3};
inline constexpr Code ROL_R11_32[] = {0x49, 0xC1, 0xC3, 0x20};
inline constexpr Code ADD_RAX_R11[] = {0x4C, 0x01, 0xD8};
inline constexpr Code XOR_RCX_RAX[] = {0x48, 0x31, 0xC1};
inline constexpr Code ROR_RCX_24[] = {0x48, 0xC1, 0xC9, 0x18};
inline constexpr Code ADD_R10_RCX[] = {0x49, 0x01, 0xCA};
inline constexpr Code ROR_R11_16[] = {0x49, 0xC1, 0xCB, 0x10};
inline constexpr Code ADD_R11_RAX[] = {0x49, 0x01, 0xC3};
inline constexpr Code XOR_R11_RCX[] = {0x49, 0x31, 0xCB};
inline constexpr Code ROL_R11_1[] = {0x49, 0xD1, 0xC3};
}  // namespace x86

// One emitter per operation: r8 = operation(a in r8, b in r9). Each follows
// its line of vm_operation (hash/vm_ops.h).
inline void emit_add(Emitter& e) { e.put(x86::ADD_R8_R9); }
inline void emit_sub(Emitter& e) { e.put(x86::SUB_R8_R9); }
inline void emit_mul(Emitter& e) { e.put(x86::IMUL_R8_R9); }
inline void emit_mulhi(Emitter& e) {
  e.put(x86::MOV_RAX_R8);
  e.put(x86::MUL_R9);
  e.put(x86::MOV_R8_RDX);
}

// Divides by a divisor made safe (1 for 0), then selects a ^ zero_xor when b
// is 0: no branch on the data. The quotient is in rax, the remainder in rdx.
template <bool REMAINDER>
inline void emit_divide(Emitter& e) {
  e.put(x86::MOV_RAX_R8);
  e.put(x86::XOR_EDX_EDX);
  e.put(x86::MOV_ECX_1);
  e.put(x86::TEST_R9_R9);
  e.put(x86::CMOVNZ_RCX_R9);
  e.put(x86::DIV_RCX);
  e.put(x86::MOV_R10_IMM64);
  e.u64(REMAINDER ? MOD_BY_ZERO_XOR : DIV_BY_ZERO_XOR);
  e.put(x86::XOR_R10_R8);
  e.put(x86::TEST_R9_R9);
  if (REMAINDER) {
    e.put(x86::CMOVZ_RDX_R10);
    e.put(x86::MOV_R8_RDX);
  } else {
    e.put(x86::CMOVZ_RAX_R10);
    e.put(x86::MOV_R8_RAX);
  }
}

// isqrt64_fast: the double square root of 2 * (a >> 1), truncated and capped
// at 2^32 - 1, then corrected by one either way; xmm15 is borrowed and parked.
// With YMM, all of ymm15 is parked and the double steps are VEX encoded (they
// clear its upper half), so that no legacy SSE instruction meets a YMM
// register whose upper half is in use (costly on some Intel cores).
template <bool YMM>
inline void emit_sqrt_xor_as(Emitter& e) {
  e.put(x86::MOV_RAX_R8);
  e.put(x86::SHR_RAX_1);
  if (YMM) {
    e.put(x86::VMOVDQU_PARK_YMM15);
    e.put(x86::VCVTSI2SD_XMM15_RAX);
    e.put(x86::VADDSD_XMM15_XMM15);
    e.put(x86::VSQRTSD_XMM15_XMM15);
    e.put(x86::VCVTTSD2SI_RAX_XMM15);
    e.put(x86::VMOVDQU_YMM15_PARK);
  } else {
    e.put(x86::MOVDQU_PARK_XMM15);
    e.put(x86::CVTSI2SD_XMM15_RAX);
    e.put(x86::ADDSD_XMM15_XMM15);
    e.put(x86::SQRTSD_XMM15_XMM15);
    e.put(x86::CVTTSD2SI_RAX_XMM15);
    e.put(x86::MOVDQU_XMM15_PARK);
  }
  e.put(x86::MOV_ECX_FFFFFFFF);
  e.put(x86::CMP_RAX_RCX);
  e.put(x86::CMOVA_RAX_RCX);
  e.put(x86::MOV_RDX_RAX);
  e.put(x86::IMUL_RDX_RAX);
  e.put(x86::CMP_R8_RDX);  // CF: r * r > a
  e.put(x86::SBB_RAX_0);
  e.put(x86::LEA_RDX_RAX_1);
  e.put(x86::IMUL_RDX_RDX);
  e.put(x86::XOR_R10D_R10D);
  e.put(x86::CMP_R8_RDX);
  e.put(x86::SETAE_R10B);  // (r + 1)^2 <= a
  e.put(x86::XOR_R11D_R11D);
  e.put(x86::CMP_RAX_RCX);
  e.put(x86::SETB_R11B);  // r < 2^32 - 1
  e.put(x86::AND_R10_R11);
  e.put(x86::ADD_RAX_R10);
  e.put(x86::XOR_RAX_R9);
  e.put(x86::MOV_R8_RAX);
}

inline void emit_sqrt_xor(Emitter& e) { emit_sqrt_xor_as<false>(e); }
inline void emit_sqrt_xor_ymm(Emitter& e) { emit_sqrt_xor_as<true>(e); }

inline void emit_rotl(Emitter& e) {
  e.put(x86::MOV_RCX_R9);
  e.put(x86::ROL_R8_CL);
}
inline void emit_rotr(Emitter& e) {
  e.put(x86::MOV_RCX_R9);
  e.put(x86::ROR_R8_CL);
}
inline void emit_xor(Emitter& e) { e.put(x86::XOR_R8_R9); }
inline void emit_and(Emitter& e) { e.put(x86::AND_R8_R9); }
inline void emit_or(Emitter& e) { e.put(x86::OR_R8_R9); }
inline void emit_xnor(Emitter& e) {
  e.put(x86::XOR_R8_R9);
  e.put(x86::NOT_R8);
}

// mix64: s in r10, x in r11, y in rax, z in rcx.
inline void emit_mix(Emitter& e) {
  e.put(x86::LEA_R10_R8_R9);  // s = a + b
  e.put(x86::MOV_R11_IMM64);
  e.u64(MIX_XOR);
  e.put(x86::XOR_R11_R10);
  e.put(x86::ROL_R11_32);  // x = rotl(s ^ MIX_XOR, 32)
  e.put(x86::MOV_RAX_IMM64);
  e.u64(MIX_ADD);
  e.put(x86::ADD_RAX_R11);  // y = x + MIX_ADD
  e.put(x86::MOV_RCX_R9);
  e.put(x86::XOR_RCX_RAX);
  e.put(x86::ROR_RCX_24);   // z = rotr(b ^ y, 24)
  e.put(x86::ADD_R10_RCX);  // s += z
  e.put(x86::XOR_R11_R10);
  e.put(x86::ROR_R11_16);
  e.put(x86::ADD_R11_RAX);  // x = rotr(x ^ s, 16) + y
  e.put(x86::XOR_R11_RCX);
  e.put(x86::ROL_R11_1);
  e.put(x86::XOR_R11_R10);
  e.put(x86::MOV_R8_R11);  // rotl(x ^ z, 1) ^ s
}

using OperationEmitter = void (*)(Emitter&);
inline constexpr OperationEmitter OPERATIONS[16] = {
    emit_add, emit_sub, emit_mul, emit_mulhi, emit_divide<false>, emit_divide<true>, emit_sqrt_xor, emit_rotl,
    emit_rotr, emit_xor,  emit_and, emit_or,  emit_xnor,          emit_mix,          emit_mix,      emit_mix,
};

// r8 = operation(code, r8, r9).
inline void operation(Emitter& e, uint32_t code) { OPERATIONS[code & 15](e); }

}  // namespace velquor::jit

#endif

#endif
