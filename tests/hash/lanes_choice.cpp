// Prints the lane kernel this process chooses, as "<name> <lanes>": the
// dispatcher's choice is made once per process, so the tests ask a fresh one
// for every setting of VELQUOR_SIMD.
//
// With "--offered" it prints instead, one line a path, narrowest first, the
// kernel the dispatcher offers for that path ("<name> <lanes>", or "-" when
// there is none). The tests take their expectations from this, not from their
// own process: under valgrind the test process sees an emulated CPU (no
// AVX-512), while the children it starts run on the real one.
#include <cstdio>
#include <cstring>

#include "hash/lanes.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--offered") == 0) {
    for (uint32_t p = 0; p < velquor::SIMD_PATHS; ++p) {
      const velquor::LaneKernel* k = velquor::lane_kernel_for(velquor::SimdPath(p));
      if (k) std::printf("%s %u\n", k->name, unsigned(k->lanes));
      else std::printf("-\n");
    }
    return 0;
  }
  const velquor::LaneKernel& k = velquor::lane_kernel();
  std::printf("%s %u\n", k.name, unsigned(k.lanes));
  return 0;
}
