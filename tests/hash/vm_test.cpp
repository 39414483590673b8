// The machine: its operations, and what it does step by step on small ROMs,
// seen through the test tracer.
#include "hash/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "hash/expand.h"
#include "hash/velquor.h"
#include "hash/vm_ops.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;
using velquor::vm_operation;

// Checks single operations against tables and wide arithmetic, then whole runs against values
// worked out again from the ROM, the salt and the recorded trace. The VmTrace fixture builds a ROM
// from a fixed seed and runs the machine with a RecordingTracer, whose steps and reads the tests
// walk in order. Where a test depends on a case that only some salts produce, it tries several or
// counts occurrences, then asserts that the case was seen, so its absence fails instead of passing
// unnoticed.
constexpr uint64_t ONES = ~uint64_t(0);

struct OpCase {
  unsigned code;
  uint64_t a, b, expected;
};

// Codes 7 and 8 undo each other: 3 rotated right by one is 0x8000000000000001, and that rotated
// left by one is 3. For code 3 with both operands all ones, the product is 2^128 - 2^65 + 1, whose
// high half is 2^64 - 2.
const OpCase OP_CASES[] = {
    {0, ONES, 2, 1},                             // a + b wraps
    {1, 1, 2, ONES},                             // a - b wraps
    {2, 0x100000001, 0x100000001, 0x200000001},  // low half of 2^64 + 2^33 + 1
    {3, 0x100000001, 0x100000001, 1},            // its high half
    {3, ONES, ONES, ONES - 1},
    {4, 100, 7, 14},
    {4, 0x1234, 0, 0x1234 ^ 0xdeadbeefcafebabe},  // division by zero
    {4, 0, 0, 0xdeadbeefcafebabe},
    {5, 100, 7, 2},
    {5, 0x1234, 0, 0x1234 ^ 0xbaadf00d},  // remainder by zero, 32-bit constant
    {5, ONES, 0, ONES ^ 0xbaadf00d},
    {6, 0, 0x55, 0x55},        // isqrt(0) = 0, so b comes through
    {6, ONES, 0, 4294967295},  // the largest root
    {6, 16, 0xff, 4 ^ 0xff},
    {7, 0x8000000000000001, 1, 3},
    {7, 0x0123456789abcdef, 64, 0x0123456789abcdef},  // b mod 64: rotation by 64 is none
    {7, 0x0123456789abcdef, 68, 0x123456789abcdef0},
    {8, 3, 1, 0x8000000000000001},
    {8, 0x0123456789abcdef, 64, 0x0123456789abcdef},
    {9, 0xff00, 0x0ff0, 0xf0f0},
    {10, 0xff00, 0x0ff0, 0x0f00},
    {11, 0xff00, 0x0ff0, 0xfff0},
    {12, 0, 0, ONES},
    // mix, from an implementation of its formula in Python 3.
    {13, 0, 0, 0x39a4bcf86fab5850},
    {14, 1, 2, 0x3bd6bafa63a9512f},
    {15, ONES, ONES, 0x87a2ed21f3e44559},
};

TEST(VmOperations, Table) {
  for (const OpCase& c : OP_CASES) {
    EXPECT_EQ(vm_operation(c.code, c.a, c.b), c.expected)
        << "code " << c.code << " a " << c.a << " b " << c.b;
    // Only the low four bits of the opcode byte choose the operation.
    EXPECT_EQ(vm_operation(c.code | 0xd0, c.a, c.b), c.expected) << "code " << (c.code | 0xd0);
  }
  // The table gives codes 13, 14 and 15 different operands, so only this line shows that they are
  // one operation.
  for (unsigned code : {14u, 15u}) EXPECT_EQ(vm_operation(code, 7, 9), vm_operation(13, 7, 9));
}

TEST(VmOperations, IntegerSquareRootIsExactAtEveryScale) {
  // clang-format off
  std::vector<uint64_t> values = {0, 1, 2, 3, 4, 5, 8, 9, 15, 16, 17,
                                  uint64_t(1) << 62, (uint64_t(1) << 62) - 1,
                                  0xfffffffe00000001, 0xfffffffe00000000, ONES - 1, ONES};
  // clang-format on
  for (int k = 1; k < 64; ++k) {
    const uint64_t p = uint64_t(1) << k;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  std::mt19937_64 rng(7);
  // The random shift spreads the values over all bit lengths; unshifted, half of them would have
  // the top bit set and small ones would hardly occur.
  for (int i = 0; i < 20000; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t a : values) {
    // The root is held in 128 bits because for the largest input it is 2^32 - 1, and (r + 1)
    // squared is then 2^64, which would wrap to 0 in 64 bits and fail the check.
    const unsigned __int128 r = velquor::isqrt64(a);
    EXPECT_LE(r * r, a) << a;
    EXPECT_GT((r + 1) * (r + 1), a) << a;
  }
}

TEST(VmOperations, PortableHighProductMatchesTheWideMultiply) {
  std::mt19937_64 rng(11);
  // 0xffffffff and 0x100000000 lie on either side of the boundary between the 32-bit halves, where
  // carries matter. All 57 values are paired with each other in both orders, 3249 products in all.
  std::vector<uint64_t> values = {0, 1, 0xffffffff, 0x100000000, ONES, ONES - 1, 0x8000000000000000};
  for (int i = 0; i < 50; ++i) values.push_back(rng());
  for (uint64_t a : values)
    for (uint64_t b : values)
      ASSERT_EQ(velquor::mulhi_portable(a, b), uint64_t((static_cast<unsigned __int128>(a) * b) >> 64));
}

TEST(VmOperations, AddressMaskIsTheNextPowerOfTwoMinusOne) {
  const std::pair<uint32_t, uint32_t> cases[] = {{64, 63},
                                                 {65, 127},
                                                 {5000, 8191},
                                                 {8192, 8191},
                                                 {65536, 65535},
                                                 {33554432, 0x1ffffff},
                                                 {33554433, 0x3ffffff},
                                                 {0x80000000, 0x7fffffff}};
  for (auto [len, mask] : cases) EXPECT_EQ(velquor::address_mask(len), mask) << len;
}

// A small ROM and helpers to run the traced machine over it.
class VmTrace : public ::testing::Test {
 protected:
  static Bytes rom_of(uint32_t len) {
    Bytes rom(len);
    const Bytes seed = text("machine test rom");
    velquor_build_rom(seed.data(), uint32_t(seed.size()), rom.data(), len);
    return rom;
  }
  static Digest run(const Bytes& rom, const Bytes& salt, RecordingTracer& tracer) {
    Digest out;
    velquor::run_vm_traced(rom.data(), uint32_t(rom.size()), salt.data(), uint32_t(salt.size()), out.data(),
                           tracer);
    return out;
  }
  static Bytes salt_no(int k) { return text("salt-" + std::to_string(k)); }
};

TEST_F(VmTrace, ShortRomReadsLinesThatRunPastItsEndFromLineZero) {
  const Bytes rom = rom_of(5000);
  size_t fallbacks = 0, direct = 0;
  for (int k = 0; k < 8; ++k) {
    RecordingTracer tr;
    run(rom, salt_no(k), tr);
    EXPECT_EQ(tr.mask, 8191u);
    for (const auto& r : tr.reads) {
      ASSERT_EQ(r.address % 64, 0u);
      ASSERT_LE(r.address, 8191u);
      const bool past = r.address + 64 > 5000;
      ASSERT_EQ(r.line, past ? 0u : r.address) << "address " << r.address;
      // The read counter picks the word within the line: read 10 takes word 2, bytes 16 to 23,
      // big-endian.
      ASSERT_EQ(r.word, be64(rom.data() + r.line + 8 * (r.counter % 8)));
      (past ? fallbacks : direct)++;
    }
  }
  // About 39% of the addresses below 8,192 lie past a 5,000-byte ROM.
  EXPECT_GT(fallbacks, 100u);
  EXPECT_GT(direct, 100u);
}

TEST_F(VmTrace, OperandAddressesAndValues) {
  const Bytes rom = rom_of(65536);
  size_t only_b = 0, both = 0, only_a = 0, differs = 0;
  for (int k = 0; k < 4; ++k) {
    RecordingTracer tr;
    run(rom, salt_no(k), tr);
    // Reads form one list for the whole run, not one per step, so this index moves on with each
    // memory operand. It relies on A being read before B within a step.
    size_t next_read = 0;
    for (const Step& s : tr.steps) {
      const auto& ins = s.instruction;
      const uint32_t key_a = be32(&ins[12]), key_b = be32(&ins[20]);
      const uint64_t reg_a = s.registers[ins[3] & 31], reg_b = s.registers[ins[4] & 31];
      // Bits 0 and 1 of the second instruction byte say whether A and B come from memory; with a
      // bit clear, the register value itself is the operand.
      const bool from_a = ins[1] & 1, from_b = ins[1] & 2;
      uint64_t a = reg_a, b = reg_b;
      if (from_a) {
        const auto& r = tr.reads.at(next_read++);
        ASSERT_EQ(r.operand, 'A');
        // 0xffc0 is the address mask of a 65536-byte ROM with the low six bits cleared to align to
        // a line: 0x1234f becomes 0x2340. Only the low 32 bits of the register take part.
        ASSERT_EQ(r.address, (uint32_t(reg_a) ^ key_a) & 0xffc0u);
        a = r.word;
      }
      if (from_b) {
        const auto& r = tr.reads.at(next_read++);
        ASSERT_EQ(r.operand, 'B');
        const uint32_t from_key_and_register = (key_b ^ uint32_t(reg_b)) & 0xffc0u;
        if (from_a) {
          // With both bits set the word read for A enters B's address...
          ASSERT_EQ(r.address, (key_b ^ uint32_t(reg_b) ^ uint32_t(a)) & 0xffc0u);
          // A's word leaves the address unchanged when its bits 6 to 15 are all zero, about one
          // time in 1024. Such steps cannot tell the two formulas apart, so the others are
          // counted.
          differs += r.address != from_key_and_register;
          ++both;
        } else {
          // ...with bit 1 alone it is key B and R[source B] only, never R[source A].
          ASSERT_EQ(r.address, from_key_and_register);
          ++only_b;
        }
        b = r.word;
      } else if (from_a) {
        ++only_a;
      }
      ASSERT_EQ(s.step.a, a);
      ASSERT_EQ(s.step.b, b);
      ASSERT_EQ(s.step.result, vm_operation(ins[0], a, b));
    }
    // Every read must have been claimed by a step, so a read the instruction did not ask for fails
    // here.
    EXPECT_EQ(next_read, tr.reads.size());
  }
  EXPECT_GT(only_a, 50u);
  EXPECT_GT(only_b, 50u);
  EXPECT_GT(both, 50u);
  EXPECT_GT(differs, both / 2);
}

TEST_F(VmTrace, DestinationIsWrittenAfterBothOperandsAreTaken) {
  const Bytes rom = rom_of(65536);
  RecordingTracer tr;
  run(rom, salt_no(1), tr);
  size_t self_sourced = 0;
  for (size_t k = 0; k + 1 < tr.steps.size(); ++k) {
    // Between passes all registers are mixed with their sum, so the last step of pass 0 does not
    // lead straight to the first of pass 1.
    if (tr.steps[k].step.pass != tr.steps[k + 1].step.pass) continue;
    // All 32 registers are compared, so a step that changed anything besides its destination fails
    // too.
    ASSERT_EQ(tr.steps[k + 1].registers, tr.registers_after(k)) << "step " << k;
    const auto& ins = tr.steps[k].instruction;
    // A step whose destination is also a source is where an early write could alter an operand, so
    // at least one must occur.
    self_sourced += (ins[2] & 31) == (ins[3] & 31) || (ins[2] & 31) == (ins[4] & 31);
  }
  EXPECT_GT(self_sourced, 0u);
}

TEST_F(VmTrace, TraceWordTakesTheWholeOpcodeByteAndRunsAcrossBothPasses) {
  const Bytes rom = rom_of(5000);
  // One byte value in 256 should turn up about twice in 512 instructions, so 64 salts leave ample
  // room.
  bool seen_1d = false;
  for (int k = 0; k < 64 && !seen_1d; ++k) {
    RecordingTracer tr;
    run(rom, salt_no(k), tr);
    ASSERT_EQ(tr.steps.size(), 512u);
    // Set once per run and not again at step 256, which is how the carry from pass 0 into pass 1
    // is checked.
    uint64_t trace = 0;
    for (const Step& s : tr.steps) {
      const uint8_t opcode = s.instruction[0];
      ASSERT_EQ(s.step.trace_before, trace);
      // The index is moved up eight bits to leave the low byte to the opcode. With trace and index
      // both 0, opcode 0x1d gives 0x3a000, while 0x0d, the same operation, gives 0x1a000.
      trace = rotl(trace ^ (uint64_t(s.step.index) << 8) ^ opcode, 13);
      ASSERT_EQ(s.step.trace_after, trace);
      if (opcode == 0x1d) {
        seen_1d = true;
        EXPECT_EQ(s.step.result, velquor::mix64(s.step.a, s.step.b)) << "0x1d is mix";
        EXPECT_NE(s.step.trace_after, rotl(s.step.trace_before ^ (uint64_t(s.step.index) << 8) ^ 0x0d, 13));
      }
    }
    // The trace block: T big-endian, then 56 zero bytes.
    EXPECT_EQ(be64(tr.final_block.data()), trace);
    EXPECT_TRUE(std::all_of(tr.final_block.begin() + 8, tr.final_block.begin() + 64,
                            [](uint8_t x) { return x == 0; }));
  }
  EXPECT_TRUE(seen_1d) << "no salt produced opcode byte 0x1d";
}

TEST_F(VmTrace, ReadCounterCarriesIntoPassOne) {
  const Bytes rom = rom_of(65536);
  bool checked = false;
  for (int k = 0; k < 16 && !checked; ++k) {
    RecordingTracer tr;
    run(rom, salt_no(k), tr);
    uint32_t pass0 = 0;
    // The count of pass 0 reads is also the index of the first read in pass 1.
    for (const auto& r : tr.reads) pass0 += r.pass == 0;
    if (pass0 % 8 == 0) continue;  // a reset counter would pick the same word
    for (uint32_t i = 0; i < tr.reads.size(); ++i) ASSERT_EQ(tr.reads[i].counter, i);
    const auto& first = tr.reads.at(pass0);
    ASSERT_EQ(first.pass, 1u);
    // If pass 0 made 130 reads, this one takes word 130 mod 8 = 2; a counter restarted at zero
    // would take word 0.
    EXPECT_EQ(first.word, be64(rom.data() + first.line + 8 * (pass0 % 8)));
    EXPECT_EQ(le32(tr.final_block.data() + 128), uint32_t(tr.reads.size()));
    checked = true;
  }
  EXPECT_TRUE(checked);
}

TEST_F(VmTrace, ProgramsRegistersAndFinalBlockFollowFromTheSalt) {
  const Bytes rom = rom_of(5000);
  const Bytes salt = pattern(40);
  RecordingTracer tr;
  const Digest out = run(rom, salt, tr);

  // Registers and the first program seed from the salt's 264-byte expansion.
  const Bytes e = reference_expand(salt, 264);
  // The first 256 bytes of the expansion fill the 32 registers, eight bytes each, big-endian.
  for (int k = 0; k < 32; ++k) ASSERT_EQ(tr.steps[0].registers[k], be64(&e[8 * k]));
  Bytes seed(e.begin() + 256, e.end());
  // Only 8 bytes of the 264 are left for the seed; the chain hashes its input at full length, so
  // the zero padding to 64 bytes changes the program.
  seed.resize(64, 0);
  EXPECT_EQ(tr.programs[0], reference_expand(seed, 6144));
  // Step 300, for example, is instruction 44 of program 1, at byte 1056.
  for (size_t k = 0; k < 512; ++k)
    ASSERT_TRUE(std::equal(tr.steps[k].instruction.begin(), tr.steps[k].instruction.end(),
                           tr.programs[k / 256].begin() + 24 * (k % 256)));

  // End of a pass: every register XOR the sum, rotated by (3 + 7k) mod 63.
  auto end_of_pass = [&](size_t last, uint64_t& sum) {
    auto r = tr.registers_after(last);
    sum = 0;
    // The sum, which wraps at 64 bits, is complete before any register changes, so all of them are
    // mixed with the same value.
    for (uint64_t x : r) sum += x;
    // The rotation counts start at 3, 10, 17; register 8 gets 59, and register 9 wraps from 66
    // back to 3.
    for (int k = 0; k < 32; ++k) r[k] = rotl(r[k] ^ sum, (3 + 7 * k) % 63);
    return r;
  };
  uint64_t sum0 = 0, sum1 = 0;
  const auto after0 = end_of_pass(255, sum0);
  EXPECT_EQ(tr.steps[256].registers, after0);

  // Pass 1's seed: BLAKE2b-512 of trace block, sum (LE), pass number 0 (LE, 4 bytes).
  Bytes summary(76, 0);
  const uint64_t t0 = tr.steps[255].step.trace_after;
  // The trace is stored high byte first and the sum after it low byte first. Bytes 8 to 63 and the
  // last four stay zero, the latter being the pass number.
  for (int i = 0; i < 8; ++i) summary[i] = uint8_t(t0 >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) summary[64 + i] = uint8_t(sum0 >> (8 * i));
  const Digest seed1 = openssl_b512(summary);
  EXPECT_EQ(tr.programs[1], reference_expand(Bytes(seed1.begin(), seed1.end()), 6144));

  // Final block: trace block, XOR of every line read, read count, registers.
  const auto after1 = end_of_pass(511, sum1);
  Bytes x(64, 0);
  for (const auto& r : tr.reads)
    for (int i = 0; i < 64; ++i) x[i] ^= rom[r.line + i];
  const Bytes& fb = tr.final_block;
  ASSERT_EQ(fb.size(), 388u);
  EXPECT_EQ(Bytes(fb.begin() + 64, fb.begin() + 128), x);
  EXPECT_EQ(le32(&fb[128]), uint32_t(tr.reads.size()));
  // Register 31 starts at byte 380 and ends the block at 388.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(be64(&fb[132 + 8 * k]), after1[k]);
  EXPECT_EQ(to_hex(out), to_hex(openssl_b512(fb)));
}

TEST_F(VmTrace, SaltBeyondNinetySixBytesIsIgnored) {
  const Bytes rom = rom_of(5000);
  const Bytes salt = pattern(200);
  auto hash = [&](size_t n) {
    Digest out;
    velquor_hash(rom.data(), uint32_t(rom.size()), salt.data(), uint32_t(n), out.data());
    return to_hex(out);
  };
  EXPECT_EQ(hash(97), hash(96));
  EXPECT_EQ(hash(200), hash(96));
  // Shows that the 96th byte still counts, so the limit is not lower than 96.
  EXPECT_NE(hash(95), hash(96));

  // The empty salt is valid and needs no pointer.
  Digest empty_null, empty_ptr;
  velquor_hash(rom.data(), 5000, nullptr, 0, empty_null.data());
  velquor_hash(rom.data(), 5000, salt.data(), 0, empty_ptr.data());
  EXPECT_EQ(empty_null, empty_ptr);
  EXPECT_NE(to_hex(empty_null), hash(1));
}

}  // namespace
