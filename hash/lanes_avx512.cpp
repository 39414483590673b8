// The 8-lane kernel on AVX-512F. Compiled with AVX-512F enabled
// (hash/CMakeLists.txt) and run only once the dispatcher has seen the CPU and
// the operating system support it, ZMM and mask registers included.

// GCC before 13 warns inside its own AVX-512 headers: their "undefined"
// pass-through operands look uninitialised to it (GCC bug 105593). The same
// kernel code compiles without this in the AVX2 files, which keeps the
// warning's real use.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "hash/lanes_simd.h"
#include "hash/lanes_x86.h"

namespace velquor {

const LaneKernel AVX512_KERNEL = {SimdPath::avx512, "avx512", lanes::Avx512x8::lanes,
                                  lanes::expand_short<lanes::Avx512x8>,
                                  lanes::digest<lanes::Avx512x8>,
                                  lanes::expand_compiling<lanes::Avx512x8>};

}  // namespace velquor
