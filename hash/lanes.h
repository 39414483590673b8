// Multi-lane BLAKE2b: the same expansion chain computed for several independent
// inputs at once, one input per SIMD lane.
//
// The chain inside one hash is strictly sequential (each link needs the whole
// previous digest), so the only parallelism is across hashes: a batch of
// independent nonces. A kernel computes `lanes` chains in lock step; the
// machine (hash/vm_batch.h) runs as many machines side by side.
//
// Every kernel must give exactly the bytes of the portable expand (hash/expand.h)
// for every lane: the portable code is the reference they are all tested against.
#ifndef VELQUOR_HASH_LANES_H
#define VELQUOR_HASH_LANES_H

#include <stdint.h>

#include "hash/config.h"

namespace velquor {

namespace jit {
struct CompileJob;
}

// The kernels the module can carry, narrowest first. The order is the order
// of preference in reverse: the dispatcher picks the last one the machine runs.
enum class SimdPath : uint32_t { scalar = 0, avx2 = 1, avx512 = 2 };
inline constexpr uint32_t SIMD_PATHS = 3;

struct LaneKernel {
  SimdPath path;
  const char* name;  // "scalar", "avx2", "avx512": the names VELQUOR_SIMD takes
  uint32_t lanes;    // inputs per call, 1 .. config::MAX_LANES

  // For every lane k < lanes: writes expand(in[k], in_len) to out[k][0..out_len).
  // in_len at most 128 (the first digest is a single compression); out_len any
  // value. Inputs and outputs must not overlap. Lanes may repeat an input
  // pointer, but every out[k] must be its own array.
  void (*expand_short)(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len);

  // For every lane k < lanes: writes the BLAKE2b digest of in[k][0..in_len)
  // to out[k][0..digest_len), digest_len 32 or 64; in_len any value. The same
  // rules for inputs and outputs.
  void (*digest)(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t digest_len);

  // expand_short, and meanwhile as much of job (hash/vm_jit_compile.h) as the
  // output written so far allows; the caller finishes the rest. A kernel may
  // leave all of it to the caller.
  void (*expand_compiling)(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len,
                           jit::CompileJob& job);
};

// The kernel for one path, or null when this build or this machine cannot run
// it (not compiled in, the CPU lacks the instructions, or the operating system
// does not save the vector registers) or when it fails its check against the
// portable kernel.
const LaneKernel* lane_kernel_for(SimdPath path);

// The kernel the module uses: the widest one the machine runs, unless the
// environment variable VELQUOR_SIMD names a narrower one ("scalar", "avx2").
// Chosen once, on first use, and the same for the whole process; a name that
// is unknown or wider than the machine runs is ignored.
const LaneKernel& lane_kernel();

// The portable kernel, always present.
extern const LaneKernel SCALAR_KERNEL;

}  // namespace velquor

#endif
