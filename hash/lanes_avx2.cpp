// The AVX2 kernel: 8 lanes, each 8-lane vector held in two 256-bit registers.
// Compiled with AVX2 enabled (hash/CMakeLists.txt) and run only once the
// dispatcher has seen the CPU and the operating system support it.
//
// Two 4-lane chains side by side rather than one: a single 4-lane chain is
// bound by the latency of one link after the other and leaves issue slots
// free, which the second chain fills; and a batch of 8 runs its machines as
// one compiled group, 8 machines' ROM reads in flight together
// (bench/RESULTS.md).
#include "hash/lanes_simd.h"
#include "hash/lanes_x86.h"

namespace velquor {

const LaneKernel AVX2_KERNEL = {SimdPath::avx2,
                                "avx2",
                                lanes::Halves<lanes::Avx2x4>::lanes,
                                lanes::expand_short<lanes::Halves<lanes::Avx2x4>>,
                                lanes::digest<lanes::Halves<lanes::Avx2x4>>,
                                lanes::expand_compiling<lanes::Halves<lanes::Avx2x4>, true>};

}  // namespace velquor
