// The batch entry points: several payloads hashed side by side.
#include "hash/blake2b.h"
#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/lanes.h"
#include "hash/velquor.h"
#include "hash/vm_batch.h"

namespace {

using namespace velquor;

bool rom_len_accepted(uint32_t rom_len) { return rom_len >= config::ROM_MIN && rom_len <= config::ROM_MAX; }

}  // namespace

extern "C" {

VELQUOR_EXPORT uint32_t velquor_batch_lanes(void) { return lane_kernel().lanes; }

VELQUOR_EXPORT const char* velquor_simd_path(void) { return lane_kernel().name; }

VELQUOR_EXPORT void velquor_hash_payload_batch(const uint8_t* const payloads[], const uint32_t payload_lens[],
                                               uint32_t count, const uint8_t* rom, uint32_t rom_len,
                                               uint8_t* out) {
  if (count > config::MAX_LANES) count = config::MAX_LANES;
  if (!rom_len_accepted(rom_len)) {
    VELQUOR_MEMSET(out, config::REJECTED_OUTPUT_BYTE, size_t(count) * VELQUOR_OUT_SIZE);
    return;
  }
  const LaneKernel& kernel = lane_kernel();
  // Each payload enters its machine only through its 32-byte digest.
  uint8_t digests[config::MAX_LANES][BLAKE2B_256];
  const uint8_t* salts[config::MAX_LANES];
  uint32_t salt_lens[config::MAX_LANES];
  for (uint32_t k = 0; k < count; ++k) {
    blake2b(payloads[k], payload_lens[k], digests[k], BLAKE2B_256);
    salts[k] = digests[k];
    salt_lens[k] = BLAKE2B_256;
  }
  for (uint32_t first = 0; first < count; first += kernel.lanes) {
    const uint32_t n = count - first < kernel.lanes ? count - first : kernel.lanes;
    run_vm_batch(kernel, rom, rom_len, salts + first, salt_lens + first, n, out + size_t(first) * VELQUOR_OUT_SIZE);
  }
}

}  // extern "C"
