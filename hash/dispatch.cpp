// The one place that decides which lane kernel runs.
#include <stdlib.h>
#include <string.h>

#include "hash/lanes.h"

namespace velquor {

const LaneKernel* lane_kernel_for(SimdPath path) {
  switch (path) {
    case SimdPath::scalar: return &SCALAR_KERNEL;
    default: return nullptr;
  }
}

namespace {

const LaneKernel& choose() {
  const LaneKernel* best = &SCALAR_KERNEL;
  for (uint32_t p = 0; p < SIMD_PATHS; ++p) {
    if (const LaneKernel* k = lane_kernel_for(SimdPath(p))) best = k;
  }
  if (const char* wanted = getenv("VELQUOR_SIMD")) {
    for (uint32_t p = 0; p < SIMD_PATHS && p <= uint32_t(best->path); ++p) {
      const LaneKernel* k = lane_kernel_for(SimdPath(p));
      if (k && strcmp(k->name, wanted) == 0) return *k;
    }
  }
  return *best;
}

}  // namespace

const LaneKernel& lane_kernel() {
  static const LaneKernel& chosen = choose();
  return chosen;
}

}  // namespace velquor
