// The admission check of a lane kernel: its bytes against the portable expand
// and BLAKE2b.
//
// A kernel that is miscompiled, or wrong on a CPU its author never ran it on,
// would produce hashes no node accepts, and a miner would earn nothing while
// looking busy. One check before first use turns that into a fallback to a
// narrower kernel.
#include <string.h>

#include "hash/blake2b.h"
#include "hash/expand.h"
#include "hash/lanes_simd.h"
#include "hash/vm_jit_compile.h"

namespace velquor {
namespace {

constexpr uint32_t LONGEST = config::PROGRAM_SIZE;
// Bytes past each output that must stay untouched.
constexpr uint32_t GUARD = 32;
constexpr uint8_t GUARD_BYTE = 0xa5;

struct Case {
  uint32_t in_len, out_len;
};
// A salt-sized expansion from a 32-byte input, a program from a 64-byte seed
// (the two shapes the machine asks for), and a whole block ending in a short
// last piece of output.
constexpr Case CASES[] = {
    {32, config::SALT_EXPANSION},
    {64, config::PROGRAM_SIZE},
    {128, 33},
};

// Digests: the empty input, the pass summary, one whole block, a block and a
// byte, the final block of the machine, and a payload-sized input; both
// digest lengths.
struct DigestCase {
  uint32_t in_len, digest_len;
};
constexpr DigestCase DIGESTS[] = {
    {0, 64}, {config::SUMMARY_SIZE, 64}, {128, 32}, {129, 64}, {config::FINAL_BLOCK, 64}, {500, 32},
};
constexpr uint32_t LONGEST_DIGEST_INPUT = 500;

bool digests_agree(const LaneKernel& k) {
  uint8_t inputs[config::MAX_LANES][LONGEST_DIGEST_INPUT];
  uint8_t outputs[config::MAX_LANES][64 + GUARD];
  uint8_t expected[64];
  const uint8_t* in[config::MAX_LANES];
  uint8_t* out[config::MAX_LANES];
  for (uint32_t c = 0; c < sizeof DIGESTS / sizeof DIGESTS[0]; ++c) {
    const DigestCase& t = DIGESTS[c];
    for (uint32_t lane = 0; lane < k.lanes; ++lane) {
      for (uint32_t i = 0; i < LONGEST_DIGEST_INPUT; ++i) inputs[lane][i] = uint8_t(137 * i + 29 * lane + 53 * c + 3);
      memset(outputs[lane], GUARD_BYTE, t.digest_len + GUARD);
      in[lane] = inputs[lane];
      out[lane] = outputs[lane];
    }
    k.digest(in, t.in_len, out, t.digest_len);
    for (uint32_t lane = 0; lane < k.lanes; ++lane) {
      blake2b(inputs[lane], t.in_len, expected, t.digest_len);
      if (memcmp(outputs[lane], expected, t.digest_len) != 0) return false;
      for (uint32_t i = 0; i < GUARD; ++i) {
        if (outputs[lane][t.digest_len + i] != GUARD_BYTE) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool lane_kernel_agrees(const LaneKernel& k) {
  if (k.lanes == 0 || k.lanes > config::MAX_LANES || k.expand_short == nullptr || k.digest == nullptr ||
      k.expand_compiling == nullptr) {
    return false;
  }
  if (!digests_agree(k)) return false;
  uint8_t inputs[config::MAX_LANES][128];
  uint8_t outputs[config::MAX_LANES][LONGEST + GUARD];
  uint8_t expected[LONGEST];
  const uint8_t* in[config::MAX_LANES];
  uint8_t* out[config::MAX_LANES];
  for (uint32_t c = 0; c < sizeof CASES / sizeof CASES[0]; ++c) {
    const Case& t = CASES[c];
    for (uint32_t lane = 0; lane < k.lanes; ++lane) {
      // Different in every lane and every case, with no byte in common at
      // the same place between two lanes.
      for (uint32_t i = 0; i < 128; ++i) inputs[lane][i] = uint8_t(131 * i + 29 * lane + 71 * c + 1);
      memset(outputs[lane], GUARD_BYTE, t.out_len + GUARD);
      in[lane] = inputs[lane];
      out[lane] = outputs[lane];
    }
    // Both expand entries, the compiling one with nothing to compile.
    for (uint32_t entry = 0; entry < 2; ++entry) {
      for (uint32_t lane = 0; lane < k.lanes; ++lane) memset(outputs[lane], GUARD_BYTE, t.out_len + GUARD);
      if (entry == 0) {
        k.expand_short(in, t.in_len, out, t.out_len);
      } else {
        jit::CompileJob idle = jit::CompileJob::idle();
        k.expand_compiling(in, t.in_len, out, t.out_len, idle);
      }
      for (uint32_t lane = 0; lane < k.lanes; ++lane) {
        expand(inputs[lane], t.in_len, expected, t.out_len);
        if (memcmp(outputs[lane], expected, t.out_len) != 0) return false;
        for (uint32_t i = 0; i < GUARD; ++i) {
          if (outputs[lane][t.out_len + i] != GUARD_BYTE) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace velquor
