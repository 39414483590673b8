// The machine with its test hooks switched on. Built into the test-only
// library velquor_hash_test_views, never into the module.
#include "hash/test_views.h"
#include "hash/vm.h"
#include "hash/vm_impl.h"

namespace velquor {
namespace {

struct TracerHooks {
  static constexpr bool enabled = true;
  VmTracer& tracer;
  void on_read(const VmRead& r) { tracer.on_read(r); }
  void on_step(const VmStep& s) { tracer.on_step(s); }
  void on_program(uint32_t pass, const uint8_t* program) { tracer.on_program(pass, program); }
  void on_final(uint32_t mask, const uint8_t* block) { tracer.on_final(mask, block); }
};

}  // namespace

void run_vm_traced(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                   uint8_t out[64], VmTracer& tracer) {
  TracerHooks hooks{tracer};
  run_vm_with<PortableBlake2b>(rom, rom_len, salt, salt_len, out, hooks);
}

}  // namespace velquor
