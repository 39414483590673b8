// The compiled machine's test view: one operation run alone. Built into the
// test-only library velquor_hash_test_views, never into the module.
#include "hash/bytes.h"
#include "hash/test_views.h"
#include "hash/vm_jit.h"
#include "hash/vm_jit_x86.h"

namespace velquor::jit {

#if VELQUOR_JIT

uint64_t run_compiled_operation(const CodeBuffer& code, uint32_t op, uint64_t a, uint64_t b) {
  // mov r8, rdi; mov r9, rsi; the operation; mov rax, r8; ret, with the
  // square root's room around the operation (called directly, it parks at
  // rsp + PARK from here). It overwrites the routines' tag, so that the next
  // pass writes them again.
  Emitter e{code.write};
  e.put(x86::MOV_R8_RDI);
  e.put(x86::MOV_R9_RSI);
  if (PARK_ROOM) e.put(x86::SUB_RSP_PARK_ROOM);
  if (op == SQRT_FOR_YMM) {
    emit_sqrt_xor_ymm(e);
  } else {
    operation(e, op);
  }
  if (PARK_ROOM) e.put(x86::ADD_RSP_PARK_ROOM);
  e.put(x86::MOV_RAX_R8);
  e.put(x86::RET);
  uint64_t(VELQUOR_JIT_ABI * run)(uint64_t, uint64_t);
  const void* entry = code.run;
  VELQUOR_MEMCPY(&run, &entry, sizeof run);
  return run(a, b);
}

#else

uint64_t run_compiled_operation(const CodeBuffer&, uint32_t, uint64_t, uint64_t) { return 0; }

#endif

}  // namespace velquor::jit
