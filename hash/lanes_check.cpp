// The admission check of a lane kernel: its bytes against the portable expand.
//
// A kernel that is miscompiled, or wrong on a CPU its author never ran it on,
// would produce hashes no node accepts, and a miner would earn nothing while
// looking busy. One check before first use turns that into a fallback to a
// narrower kernel.
#include <string.h>

#include "hash/expand.h"
#include "hash/lanes_simd.h"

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

}  // namespace

bool lane_kernel_agrees(const LaneKernel& k) {
  if (k.lanes == 0 || k.lanes > config::MAX_LANES || k.expand_short == nullptr) return false;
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
    k.expand_short(in, t.in_len, out, t.out_len);
    for (uint32_t lane = 0; lane < k.lanes; ++lane) {
      expand(inputs[lane], t.in_len, expected, t.out_len);
      if (memcmp(outputs[lane], expected, t.out_len) != 0) return false;
      for (uint32_t i = 0; i < GUARD; ++i) {
        if (outputs[lane][t.out_len + i] != GUARD_BYTE) return false;
      }
    }
  }
  return true;
}

}  // namespace velquor
