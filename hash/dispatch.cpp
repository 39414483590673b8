// The one place that decides which lane kernel runs, and the only one that
// reads CPU features.
//
// A vector kernel is offered when three things hold: it is compiled into this
// build (VELQUOR_X86_KERNELS, set by hash/CMakeLists.txt on x86-64), the CPU
// has its instructions and the operating system saves its registers on a
// context switch (CPUID and XCR0), and it gives the portable kernel's bytes on
// the admission check (hash/lanes_simd.h). Each is settled once per process.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hash/lanes.h"
#include "hash/lanes_simd.h"

#if defined(VELQUOR_X86_KERNELS)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace velquor {
namespace {

#if defined(VELQUOR_X86_KERNELS)

struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};

CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
#if defined(_MSC_VER) && !defined(__clang__)
  int v[4];
  __cpuidex(v, int(leaf), int(subleaf));
  r = {uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2]), uint32_t(v[3])};
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The register state the operating system has enabled (XCR0). Only valid when
// CPUID reports OSXSAVE.
uint64_t enabled_state() {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  // The instruction by its encoding rather than the intrinsic, which would
  // need this file compiled with XSAVE enabled.
  uint32_t lo, hi;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t(hi) << 32 | lo;
#endif
}

struct X86Features {
  bool avx2;
  bool avx512;
};

X86Features detect() {
  X86Features f = {false, false};
  if (cpuid(0, 0).eax < 7) return f;
  const CpuidRegs leaf1 = cpuid(1, 0);
  const bool osxsave = (leaf1.ecx >> 27) & 1;
  const bool avx = (leaf1.ecx >> 28) & 1;
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = enabled_state();
  const bool ymm_saved = (xcr0 & 0x06) == 0x06;  // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;  // and opmask, ZMM0-15 upper halves, ZMM16-31
  const CpuidRegs leaf7 = cpuid(7, 0);
  const bool avx2 = (leaf7.ebx >> 5) & 1;
  const bool avx512f = (leaf7.ebx >> 16) & 1;
  f.avx2 = avx2 && ymm_saved;
  // The 8-lane kernel writes its output through AVX2 instructions as well.
  f.avx512 = avx512f && f.avx2 && zmm_saved;
  return f;
}

const X86Features& features() {
  static const X86Features f = detect();
  return f;
}

const LaneKernel* admitted(bool runs, const LaneKernel& k) {
  return runs && lane_kernel_agrees(k) ? &k : nullptr;
}

#endif

}  // namespace

bool machine_runs(SimdPath path) {
  switch (path) {
    case SimdPath::scalar: return true;
#if defined(VELQUOR_X86_KERNELS)
    case SimdPath::avx2: return features().avx2;
    case SimdPath::avx512: return features().avx512;
#endif
    default: return false;
  }
}

const LaneKernel* compiled_kernel(SimdPath path) {
  switch (path) {
    case SimdPath::scalar: return &SCALAR_KERNEL;
#if defined(VELQUOR_X86_KERNELS)
    case SimdPath::avx2: return &AVX2_KERNEL;
    case SimdPath::avx512: return &AVX512_KERNEL;
#endif
    default: return nullptr;
  }
}

const LaneKernel* lane_kernel_for(SimdPath path) {
  switch (path) {
    case SimdPath::scalar: return &SCALAR_KERNEL;
#if defined(VELQUOR_X86_KERNELS)
    case SimdPath::avx2: {
      static const LaneKernel* const k = admitted(features().avx2, AVX2_KERNEL);
      return k;
    }
    case SimdPath::avx512: {
      static const LaneKernel* const k = admitted(features().avx512, AVX512_KERNEL);
      return k;
    }
#endif
    default: return nullptr;
  }
}

namespace {

const LaneKernel& choose() {
  // Widest first, so that no kernel narrower than the one chosen pays for a check.
  const LaneKernel* best = &SCALAR_KERNEL;
  for (uint32_t p = SIMD_PATHS; p-- > 1;) {
    if (const LaneKernel* k = lane_kernel_for(SimdPath(p))) {
      best = k;
      break;
    }
  }
  // A narrower path by name; only that one is then asked for (and checked).
  static constexpr const char* NAMES[SIMD_PATHS] = {"scalar", "avx2", "avx512"};
  if (const char* wanted = getenv("VELQUOR_SIMD")) {
    for (uint32_t p = 0; p < uint32_t(best->path); ++p) {
      if (strcmp(NAMES[p], wanted) != 0) continue;
      if (const LaneKernel* k = lane_kernel_for(SimdPath(p))) return *k;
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
