// The batch entry points: several payloads hashed side by side.
#include <stdlib.h>
#include <string.h>

#include "hash/blake2b.h"
#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/lanes.h"
#include "hash/sanitizers.h"
#include "hash/velquor.h"
#include "hash/vm_batch.h"
#include "hash/vm_jit.h"

namespace {

using namespace velquor;

void hash_payloads(const uint8_t* const payloads[], const uint32_t payload_lens[], uint32_t count,
                   const uint8_t* rom, uint32_t rom_len, uint8_t* out, const CodeBuffer* code) {
  if (count > config::MAX_BATCH) count = config::MAX_BATCH;
  if (!config::rom_len_accepted(rom_len)) {
    VELQUOR_MEMSET(out, config::REJECTED_OUTPUT_BYTE, size_t(count) * VELQUOR_OUT_SIZE);
    return;
  }
  // The ThreadSanitizer build sees the kernels' reads of the ROM and the
  // payloads, and their writes of the output lanes, only through these marks
  // (velquor_build_rom marks the ROM's build the same way).
  sanitizer_saw_read(rom, rom_len);
  for (uint32_t k = 0; k < count; ++k) sanitizer_saw_read(payloads[k], payload_lens[k]);
  const LaneKernel& kernel = lane_kernel();
  // Each payload enters its machine only through its 32-byte digest: in the
  // lanes when a group's payloads are all as long (consecutive nonces almost
  // always are), one by one otherwise.
  uint8_t digests[config::MAX_BATCH + config::MAX_LANES][BLAKE2B_256];  // the last MAX_LANES for lanes beyond count
  const uint8_t* salts[config::MAX_BATCH];
  uint32_t salt_lens[config::MAX_BATCH];
  for (uint32_t first = 0; first < count; first += kernel.lanes) {
    const uint32_t n = count - first < kernel.lanes ? count - first : kernel.lanes;
    bool same_length = true;
    for (uint32_t k = first; k < first + n; ++k) same_length = same_length && payload_lens[k] == payload_lens[first];
    if (same_length && n > 1) {
      const uint8_t* in[config::MAX_LANES];
      uint8_t* to[config::MAX_LANES];
      for (uint32_t k = 0; k < kernel.lanes; ++k) {
        in[k] = payloads[k < n ? first + k : first];
        to[k] = k < n ? digests[first + k] : digests[config::MAX_BATCH + k];
      }
      kernel.digest(in, payload_lens[first], to, BLAKE2B_256);
    } else {
      for (uint32_t k = first; k < first + n; ++k) blake2b(payloads[k], payload_lens[k], digests[k], BLAKE2B_256);
    }
  }
  for (uint32_t k = 0; k < count; ++k) {
    salts[k] = digests[k];
    salt_lens[k] = BLAKE2B_256;
  }
  // Whole streamed groups of kernel batches where this CPU and buffer run
  // them; the rest batch by batch.
  const bool streamed = runs_streamed(kernel, rom, rom_len, code);
  for (uint32_t first = 0; first < count;) {
    uint8_t* const to = out + size_t(first) * VELQUOR_OUT_SIZE;
    if (streamed && count - first >= jit::STREAMED_GROUP) {
      run_vm_streamed_batch(kernel, rom, rom_len, salts + first, salt_lens + first, to, code);
      first += jit::STREAMED_GROUP;
      continue;
    }
    const uint32_t n = count - first < kernel.lanes ? count - first : kernel.lanes;
    run_vm_batch(kernel, rom, rom_len, salts + first, salt_lens + first, n, to, config::INTERLEAVE, code);
    first += n;
  }
  for (uint32_t k = 0; k < count; ++k) sanitizer_saw_write(out + size_t(k) * VELQUOR_OUT_SIZE, VELQUOR_OUT_SIZE);
}

// Before compiled code first hashes anything, it must give the interpreter's
// bytes: a full batch of salts on a small ROM, every output compared. Checked
// once per process, in the first buffer a caller passes; code that fails is
// never used, and every batch is interpreted instead. VELQUOR_COMPILED=no
// turns compiling off for the process (to compare, or to rule it out).
bool compiled_code_admitted(const CodeBuffer& code) {
  static const bool admitted = [&code] {
    const char* setting = getenv("VELQUOR_COMPILED");
    if (setting != nullptr && strcmp(setting, "no") == 0) return false;
    return compiled_code_agrees(lane_kernel(), code);
  }();
  return admitted;
}

// The caller's code buffer, or null when there is none, it is too small, or
// compiled code is not admitted. Only a buffer that can hold a pass is used
// for the admission check, so a small one cannot turn compiling off for the
// process.
const CodeBuffer* usable_code(const velquor_code* code) {
  if (code == nullptr || code->write == nullptr || code->run == nullptr || code->size < jit::CODE_SIZE) {
    return nullptr;
  }
  return compiled_code_admitted(*code) ? code : nullptr;
}

}  // namespace

extern "C" {

VELQUOR_EXPORT uint32_t velquor_batch_lanes(void) {
  const LaneKernel& kernel = lane_kernel();
  return streams_possible(kernel) ? jit::STREAMED_GROUP : kernel.lanes;
}

VELQUOR_EXPORT const char* velquor_simd_path(void) { return lane_kernel().name; }

VELQUOR_EXPORT void velquor_hash_payload_batch(const uint8_t* const payloads[], const uint32_t payload_lens[],
                                               uint32_t count, const uint8_t* rom, uint32_t rom_len,
                                               uint8_t* out) {
  hash_payloads(payloads, payload_lens, count, rom, rom_len, out, nullptr);
}

VELQUOR_EXPORT size_t velquor_code_size(void) { return VELQUOR_JIT ? jit::CODE_SIZE : 0; }

VELQUOR_EXPORT void velquor_hash_payload_batch_compiled(const uint8_t* const payloads[],
                                                        const uint32_t payload_lens[], uint32_t count,
                                                        const uint8_t* rom, uint32_t rom_len, uint8_t* out,
                                                        const velquor_code* code) {
  hash_payloads(payloads, payload_lens, count, rom, rom_len, out, usable_code(code));
}

VELQUOR_EXPORT int velquor_compiled_in_use(const velquor_code* code) {
  return usable_code(code) != nullptr ? 1 : 0;
}

}  // extern "C"
