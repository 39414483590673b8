// The lane kernels against the portable expand and BLAKE2b, lane by lane; the admission
// check against kernels that are wrong in the ways a fast path goes wrong; and
// the dispatcher's choice, each case in a process of its own (the choice is
// made once per process).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash/blake2b.h"
#include "hash/config.h"
#include "hash/expand.h"
#include "hash/lanes.h"
#include "hash/lanes_simd.h"
#include "hash/vm_jit_compile.h"
#ifndef _WIN32
#include "tests/support/process.h"
#endif

namespace {

using velquor::LaneKernel;
using velquor::SimdPath;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t MAX_LANES = velquor::config::MAX_LANES;

// ---- every kernel, byte for byte ---------------------------------------------

struct KernelUnderTest {
  const char* name;
  SimdPath needs;  // the instructions it runs on
  const LaneKernel* (*kernel)();
};

const KernelUnderTest KERNELS[] = {
    {"scalar", SimdPath::scalar, [] { return velquor::compiled_kernel(SimdPath::scalar); }},
    {"avx2", SimdPath::avx2, [] { return velquor::compiled_kernel(SimdPath::avx2); }},
    {"avx512", SimdPath::avx512, [] { return velquor::compiled_kernel(SimdPath::avx512); }},
#if defined(VELQUOR_TEST_LANE_HALVES)
    {"avx512_on_avx2_halves", SimdPath::avx2, [] { return &velquor::AVX2_HALVES_KERNEL; }},
#endif
};

void PrintTo(const KernelUnderTest& t, std::ostream* os) { *os << t.name; }

class EveryLaneKernel : public ::testing::TestWithParam<KernelUnderTest> {
 protected:
  // The kernel as compiled, not through lane_kernel_for: a kernel the
  // admission check refuses must fail here, not be skipped.
  const LaneKernel* k = nullptr;

  void SetUp() override {
    const KernelUnderTest& t = GetParam();
    if (!velquor::machine_runs(t.needs)) GTEST_SKIP() << "this machine cannot run the " << t.name << " path";
    k = t.kernel();
    if (k == nullptr) GTEST_SKIP() << "the " << t.name << " path is not compiled into this build";
  }
};

std::string kernel_name(const ::testing::TestParamInfo<KernelUnderTest>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Kernels, EveryLaneKernel, ::testing::ValuesIn(KERNELS), kernel_name);

constexpr uint32_t IN_LENS[] = {0, 1, 32, 64, 100, 128};
constexpr uint32_t OUT_LENS[] = {0, 1, 31, 32, 33, 64, 264, 6144, 6145};
// Untouched bytes kept on both sides of each output.
constexpr uint32_t GUARD = 40;
constexpr uint8_t GUARD_BYTE = 0xa5;

// Runs one kernel call, run(out), with each lane's output of out_len bytes
// inside guard bytes, and checks every lane against reference(lane, expected)
// and that nothing around the outputs was written.
template <class Run, class Reference>
void expect_every_lane(const LaneKernel& k, uint32_t out_len, Run run, Reference reference) {
  std::vector<Bytes> outs(k.lanes, Bytes(GUARD + out_len + GUARD, GUARD_BYTE));
  std::array<uint8_t*, MAX_LANES> out{};
  for (uint32_t lane = 0; lane < k.lanes; ++lane) out[lane] = outs[lane].data() + GUARD;
  run(out.data());
  Bytes expected(out_len);
  for (uint32_t lane = 0; lane < k.lanes; ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    reference(lane, expected.data());
    const Bytes& o = outs[lane];
    ASSERT_EQ(Bytes(o.begin() + GUARD, o.begin() + GUARD + out_len), expected);
    EXPECT_EQ(Bytes(o.begin(), o.begin() + GUARD), Bytes(GUARD, GUARD_BYTE)) << "written before the output";
    EXPECT_EQ(Bytes(o.end() - GUARD, o.end()), Bytes(GUARD, GUARD_BYTE)) << "written past the output";
  }
}

// The kernel's expand on the given inputs, one per lane (repeats allowed), at
// odd addresses, against the portable expand.
void expect_matches_expand(const LaneKernel& k, const std::vector<const uint8_t*>& in, uint32_t in_len,
                           uint32_t out_len) {
  expect_every_lane(
      k, out_len, [&](uint8_t* const out[]) { k.expand_short(in.data(), in_len, out, out_len); },
      [&](uint32_t lane, uint8_t* expected) { velquor::expand(in[lane], in_len, expected, out_len); });
}

TEST_P(EveryLaneKernel, EveryLaneIsExpandOfItsOwnInput) {
  std::mt19937_64 rng(20240601);
  // One buffer, inputs at odd offsets within it.
  Bytes pool(MAX_LANES * 129 + 1);
  for (auto& b : pool) b = uint8_t(rng());
  std::vector<const uint8_t*> in(k->lanes);
  for (uint32_t lane = 0; lane < k->lanes; ++lane) in[lane] = pool.data() + 1 + 129 * lane;
  for (uint32_t in_len : IN_LENS) {
    for (uint32_t out_len : OUT_LENS) {
      SCOPED_TRACE("in_len " + std::to_string(in_len) + ", out_len " + std::to_string(out_len));
      expect_matches_expand(*k, in, in_len, out_len);
    }
  }
}

TEST_P(EveryLaneKernel, LanesMayShareAnInput) {
  const Bytes a = [] {
    Bytes b(128);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(131 * i + 7);
    return b;
  }();
  Bytes b = a;
  b[63] ^= 1;  // differs from a in one bit, within the first 64 bytes
  std::vector<const uint8_t*> same(k->lanes, a.data());
  std::vector<const uint8_t*> alternating(k->lanes);
  for (uint32_t lane = 0; lane < k->lanes; ++lane) alternating[lane] = lane % 2 ? b.data() : a.data();
  for (uint32_t in_len : {32u, 64u}) {
    for (uint32_t out_len : {264u, 6144u}) {
      SCOPED_TRACE("in_len " + std::to_string(in_len) + ", out_len " + std::to_string(out_len));
      expect_matches_expand(*k, same, in_len, out_len);
      expect_matches_expand(*k, alternating, in_len, out_len);
    }
  }
}

constexpr uint32_t DIGEST_IN_LENS[] = {0, 1, 64, 76, 127, 128, 129, 255, 256, 257, 388, 1000};

TEST_P(EveryLaneKernel, EveryLaneIsTheDigestOfItsOwnInput) {
  std::mt19937_64 rng(20240602);
  constexpr uint32_t STRIDE = 1001;
  Bytes pool(MAX_LANES * STRIDE + 1);
  for (auto& b : pool) b = uint8_t(rng());
  std::array<const uint8_t*, MAX_LANES> in{};
  for (uint32_t lane = 0; lane < k->lanes; ++lane) in[lane] = pool.data() + 1 + STRIDE * lane;
  for (uint32_t digest_len : {32u, 64u}) {
    for (uint32_t in_len : DIGEST_IN_LENS) {
      SCOPED_TRACE("in_len " + std::to_string(in_len) + ", digest_len " + std::to_string(digest_len));
      expect_every_lane(
          *k, digest_len, [&](uint8_t* const out[]) { k->digest(in.data(), in_len, out, digest_len); },
          [&](uint32_t lane, uint8_t* expected) { velquor::blake2b(in[lane], in_len, expected, digest_len); });
    }
  }
}

// ---- the admission check -----------------------------------------------------

// Kernels that are wrong in one way each, built on the portable expand.
enum class Fault {
  none,
  late_byte_in_last_lane,
  lanes_swapped,
  byte_past_end,
  short_input_only,
  last_byte,
  digest_of_one_block_only,  // a digest wrong once the input takes two blocks
  digest_byte_past_end,
  compiling_entry_only,  // the expand that compiles beside it is wrong, the plain one right
};

template <Fault F, uint32_t LANES>
void faulty_expand(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len) {
  for (uint32_t lane = 0; lane < LANES; ++lane) {
    const uint8_t* src = in[lane];
    if (F == Fault::lanes_swapped && lane < 2) src = in[1 - lane];
    velquor::expand(src, in_len, out[lane], out_len);
  }
  if (F == Fault::late_byte_in_last_lane && out_len > 6000) out[LANES - 1][6000] ^= 0x10;
  if (F == Fault::byte_past_end) out[0][out_len] = 0;
  if (F == Fault::short_input_only && in_len == 32) out[2][5] ^= 1;
  if (F == Fault::last_byte && out_len > 0) out[1][out_len - 1] ^= 0x80;
}

template <Fault F, uint32_t LANES>
void faulty_digest(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t digest_len) {
  for (uint32_t lane = 0; lane < LANES; ++lane) velquor::blake2b(in[lane], in_len, out[lane], digest_len);
  if (F == Fault::digest_of_one_block_only && in_len > 128) out[LANES - 1][0] ^= 1;
  if (F == Fault::digest_byte_past_end) out[0][digest_len] = 0;
}

template <Fault F, uint32_t LANES>
void faulty_expand_compiling(const uint8_t* const in[], uint32_t in_len, uint8_t* const out[], uint32_t out_len,
                             velquor::jit::CompileJob&) {
  faulty_expand<F == Fault::compiling_entry_only ? Fault::last_byte : F, LANES>(in, in_len, out, out_len);
}

template <Fault F, uint32_t LANES>
constexpr LaneKernel faulty_kernel(const char* name) {
  return {SimdPath::avx512, name, LANES, faulty_expand<F, LANES>, faulty_digest<F, LANES>,
          faulty_expand_compiling<F, LANES>};
}

TEST(LaneAdmission, AcceptsEveryKernelThatAgrees) {
  EXPECT_TRUE(velquor::lane_kernel_agrees(velquor::SCALAR_KERNEL));
  EXPECT_TRUE(velquor::lane_kernel_agrees(faulty_kernel<Fault::none, 8>("correct, 8 lanes")));
  EXPECT_TRUE(velquor::lane_kernel_agrees(faulty_kernel<Fault::none, 1>("correct, 1 lane")));
  for (const KernelUnderTest& t : KERNELS) {
    if (!velquor::machine_runs(t.needs) || t.kernel() == nullptr) continue;
    EXPECT_TRUE(velquor::lane_kernel_agrees(*t.kernel())) << t.name;
  }
}

TEST(LaneAdmission, RefusesKernelsThatDisagree) {
  const LaneKernel faulty[] = {
      faulty_kernel<Fault::late_byte_in_last_lane, 8>("one late byte in lane 7"),
      faulty_kernel<Fault::late_byte_in_last_lane, 4>("one late byte in lane 3"),
      faulty_kernel<Fault::lanes_swapped, 4>("lanes 0 and 1 swapped"),
      faulty_kernel<Fault::byte_past_end, 4>("a byte past the output"),
      faulty_kernel<Fault::short_input_only, 4>("wrong on 32-byte inputs"),
      faulty_kernel<Fault::last_byte, 8>("the last byte of lane 1"),
      faulty_kernel<Fault::digest_of_one_block_only, 4>("a digest wrong past one block"),
      faulty_kernel<Fault::digest_byte_past_end, 8>("a byte past the digest"),
      {SimdPath::avx2, "no lanes", 0, faulty_expand<Fault::none, 1>, faulty_digest<Fault::none, 1>,
       faulty_expand_compiling<Fault::none, 1>},
      {SimdPath::avx2, "too many lanes", MAX_LANES + 1, faulty_expand<Fault::none, 1>, faulty_digest<Fault::none, 1>,
       faulty_expand_compiling<Fault::none, 1>},
      {SimdPath::avx2, "no function", 4, nullptr, faulty_digest<Fault::none, 4>, faulty_expand_compiling<Fault::none, 4>},
      {SimdPath::avx2, "no digest", 4, faulty_expand<Fault::none, 4>, nullptr, faulty_expand_compiling<Fault::none, 4>},
      {SimdPath::avx2, "no compiling expand", 4, faulty_expand<Fault::none, 4>, faulty_digest<Fault::none, 4>,
       nullptr},
      faulty_kernel<Fault::compiling_entry_only, 4>("the compiling expand wrong"),
  };
  for (const LaneKernel& k : faulty) EXPECT_FALSE(velquor::lane_kernel_agrees(k)) << k.name;
}

// ---- the dispatcher --------------------------------------------------------

TEST(LaneDispatch, OffersEveryCompiledKernelTheMachineRuns) {
  for (uint32_t p = 0; p < velquor::SIMD_PATHS; ++p) {
    const SimdPath path = SimdPath(p);
    const LaneKernel* compiled = velquor::compiled_kernel(path);
    const LaneKernel* expected = compiled && velquor::machine_runs(path) ? compiled : nullptr;
    EXPECT_EQ(velquor::lane_kernel_for(path), expected) << "path " << p;
    if (expected) {
      EXPECT_EQ(uint32_t(expected->path), p);
      EXPECT_GE(expected->lanes, 1u);
      EXPECT_LE(expected->lanes, MAX_LANES);
    }
  }
  EXPECT_EQ(velquor::lane_kernel_for(SimdPath::scalar), &velquor::SCALAR_KERNEL);
  EXPECT_EQ(velquor::lane_kernel_for(SimdPath(velquor::SIMD_PATHS)), nullptr);
}

// Children are started on POSIX systems only (the Windows build runs the
// helper once for each setting from its script instead).
#ifndef _WIN32
// Runs the helper program with VELQUOR_SIMD set to value (or unset for null)
// and the given arguments, and returns what it printed without the last line
// feed, or why it failed.
std::string run_choice(const char* value, const std::vector<std::string>& args = {}) {
  test_support::Child::Options o;
  o.argv = {VELQUOR_LANES_CHOICE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (value) {
    o.env_set["VELQUOR_SIMD"] = value;
  } else {
    o.env_unset = {"VELQUOR_SIMD"};
  }
  const test_support::ProcessResult r = test_support::run_process(o);
  std::string out = r.out;
  if (r.exit_status != 0) return "exit status " + std::to_string(r.exit_status) + ": " + out + r.err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The kernel a fresh process chooses, as "<name> <lanes>".
std::string chosen_in_child(const char* value) { return run_choice(value); }

// The kernels a fresh process offers, one a path, narrowest first ("-" where
// there is none). A fresh process, not this one: under valgrind this process
// runs on an emulated CPU without AVX-512, the children on the real one.
std::vector<std::string> offered_in_child() {
  std::vector<std::string> lines;
  std::string out = run_choice(nullptr, {"--offered"}) + "\n";
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

TEST(LaneDispatch, ChoosesTheWidestUnlessNarrowedByName) {
  const std::vector<std::string> offered = offered_in_child();
  ASSERT_EQ(offered.size(), size_t(velquor::SIMD_PATHS)) << "the helper printed: " << testing::PrintToString(offered);
  const std::string scalar = offered[uint32_t(SimdPath::scalar)];
  ASSERT_NE(scalar, "-") << "the portable kernel is always offered";
  std::string widest = scalar;
  for (const std::string& k : offered) {
    if (k != "-") widest = k;
  }
  // A name picks its path's kernel when there is one, and the widest otherwise
  // (the paths are listed narrowest first, so "wider than offered" is "none").
  auto narrowed_to = [&](SimdPath path) {
    const std::string& k = offered[uint32_t(path)];
    return k == "-" ? widest : k;
  };
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, widest},
      {"scalar", scalar},
      {"avx2", narrowed_to(SimdPath::avx2)},      // the widest itself, or a narrowing
      {"avx512", narrowed_to(SimdPath::avx512)},  // ignored where the machine lacks it
      {"", widest},
      {"AVX2", widest},  // names are exact
      {"neon", widest},
      {"scalar ", widest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chosen_in_child(c.value), c.expected) << "VELQUOR_SIMD=" << (c.value ? c.value : "(unset)");
  }
  // This machine, for the record.
  std::printf("widest lane kernel here: %s\n", widest.c_str());
}
#endif

}  // namespace
