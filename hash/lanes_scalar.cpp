// The portable lane kernel: one chain after another on the scalar BLAKE2b.
// Always built, and the reference every vector kernel is checked against.
#include "hash/blake2b.h"
#include "hash/expand.h"
#include "hash/lanes.h"

namespace velquor {
namespace {

void scalar_expand_short(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len) {
  for (uint32_t k = 0; k < config::SCALAR_LANES; ++k) expand(in[k], in_len, out[k], out_len);
}

void scalar_digest(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t digest_len) {
  for (uint32_t k = 0; k < config::SCALAR_LANES; ++k) blake2b(in[k], in_len, out[k], digest_len);
}

// Compiling is left to the caller: one core, nothing to share it with.
void scalar_expand_compiling(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len,
                             jit::CompileJob&) {
  scalar_expand_short(in, in_len, out, out_len);
}

}  // namespace

const LaneKernel SCALAR_KERNEL = {SimdPath::scalar, "scalar", config::SCALAR_LANES, scalar_expand_short,
                                  scalar_digest, scalar_expand_compiling};

}  // namespace velquor
