// What only the tests link: the machine step by step, and one operation of
// the compiled machine run alone. Defined in the test-only library
// velquor_hash_test_views (vm_trace.cpp, vm_jit_test_view.cpp), which no
// product links.
#ifndef VELQUOR_HASH_TEST_VIEWS_H
#define VELQUOR_HASH_TEST_VIEWS_H

#include <stdint.h>

#include "hash/vm.h"
#include "hash/vm_jit.h"

namespace velquor {

class VmTracer {
 public:
  virtual void on_read(const VmRead&) {}
  virtual void on_step(const VmStep&) {}
  // The 6,144-byte program of a pass, before it runs.
  virtual void on_program(uint32_t /*pass*/, const uint8_t* /*program*/) {}
  // The address mask, and the 388-byte block whose digest is the output.
  virtual void on_final(uint32_t /*mask*/, const uint8_t* /*final_block*/) {}

 protected:
  ~VmTracer() = default;
};

// run_vm with every read, step and the final block reported to tracer.
void run_vm_traced(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                   uint8_t out[64], VmTracer& tracer);

namespace jit {

// Operation `code` (0 .. 15) on a and b, computed by the code the
// compiler emits for it, run from `code`; SQRT_FOR_YMM the square root's
// form for groups that keep X in 32-byte registers (needs AVX2).
// Precondition: can_compile's conditions on the buffer; the buffer's routines
// are rewritten afterwards.
inline constexpr uint32_t SQRT_FOR_YMM = 16;
uint64_t run_compiled_operation(const CodeBuffer& code, uint32_t operation, uint64_t a, uint64_t b);

}  // namespace jit
}  // namespace velquor

#endif
