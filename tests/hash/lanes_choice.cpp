// Prints the lane kernel this process chooses, as "<name> <lanes>": the
// dispatcher's choice is made once per process, so the tests ask a fresh one
// for every setting of VELQUOR_SIMD.
#include <cstdio>

#include "hash/lanes.h"

int main() {
  const velquor::LaneKernel& k = velquor::lane_kernel();
  std::printf("%s %u\n", k.name, unsigned(k.lanes));
  return 0;
}
