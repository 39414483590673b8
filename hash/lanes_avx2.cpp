// The 4-lane kernel on AVX2. Compiled with AVX2 enabled (hash/CMakeLists.txt)
// and run only once the dispatcher has seen the CPU and the operating system
// support it.
#include "hash/lanes_simd.h"
#include "hash/lanes_x86.h"

namespace velquor {

const LaneKernel AVX2_KERNEL = {SimdPath::avx2, "avx2", lanes::Avx2x4::lanes, lanes::expand_short<lanes::Avx2x4>,
                                  lanes::digest<lanes::Avx2x4>,
                                  lanes::expand_compiling<lanes::Avx2x4, true>};

}  // namespace velquor
