// Tests and benchmarks only: the 8-lane kernel's code with each 8-lane vector
// held in two AVX2 registers. It shares everything with the AVX-512 kernel but
// the instructions of the single lane-wise operations, so the 8-lane logic
// (input transposition, lanes 4 to 7, the output of every lane) is exercised
// on machines without AVX-512. Never reachable through the dispatcher.
#include "hash/lanes_simd.h"
#include "hash/lanes_x86.h"

namespace velquor {

const LaneKernel AVX2_HALVES_KERNEL = {SimdPath::avx512, "avx512-on-avx2-halves",
                                       lanes::Halves<lanes::Avx2x4>::lanes,
                                       lanes::expand_short<lanes::Halves<lanes::Avx2x4>>,
                                       lanes::digest<lanes::Halves<lanes::Avx2x4>>,
                                  lanes::expand_compiling<lanes::Halves<lanes::Avx2x4>, true>};

}  // namespace velquor
