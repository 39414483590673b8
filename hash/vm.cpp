/*
 * Runs one salt at a time through the machine template, using portable BLAKE2b and no-op hooks.
 */
#include "hash/vm.h"

#include "hash/vm_impl.h"

namespace velquor {

void run_vm(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len, uint8_t out[64]) {
  NoVmHooks hooks;
  run_vm_with<PortableBlake2b>(rom, rom_len, salt, salt_len, out, hooks);
}

}  // namespace velquor
