// The vector lane kernels and the check that admits them.
//
// The kernels are compiled only into x86-64 builds, each in its own file with
// its own instruction-set flags. Their code may use instructions this CPU
// lacks: the module reaches them only through lane_kernel_for (hash/lanes.h),
// which first asks the CPU and then checks the kernel's bytes.
#ifndef VELQUOR_HASH_LANES_SIMD_H
#define VELQUOR_HASH_LANES_SIMD_H

#include "hash/lanes.h"

namespace velquor {

// 8 lanes on AVX2, two registers a vector (lanes_avx2.cpp).
extern const LaneKernel AVX2_KERNEL;
// 8 lanes on AVX-512F (lanes_avx512.cpp).
extern const LaneKernel AVX512_KERNEL;
// Tests and benchmarks only (lanes_avx2_halves.cpp, library
// velquor_hash_lane_halves): the 8-lane kernel's code on two AVX2 registers a
// vector, so that the 8-lane logic runs on machines without AVX-512. Needs AVX2.
extern const LaneKernel AVX2_HALVES_KERNEL;

// Whether this machine runs path's instructions: the CPU has them and the
// operating system saves their registers. Says nothing about whether the
// kernel is compiled in or passes its check; lane_kernel_for covers all three.
bool machine_runs(SimdPath path);

// The kernel of path as compiled into this build, not checked, or null when it
// is not compiled in. For tests, and only to be called where machine_runs(path).
const LaneKernel* compiled_kernel(SimdPath path);

// True when k writes, for every lane, exactly the bytes of the portable
// expand on a few fixed inputs: distinct per lane, one and two block-halves
// long, with a short and a program-sized output, and nothing past the output;
// and likewise the portable BLAKE2b's digests of inputs from empty to four
// blocks long. Costs one expansion of 6,144 bytes per lane on each side; uses
// about 60 KiB of stack and allocates nothing.
bool lane_kernel_agrees(const LaneKernel& k);

}  // namespace velquor

#endif
