// The known answer: the self-test, and the same machine seen through the tracer.
// Each test here builds at least one full 32 MiB ROM (2^20 chained digests).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "hash/velquor.h"
#include "hash/vm.h"
#include "hash/vm_impl.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

constexpr uint32_t ROM_BYTES = 33554432;
const char* const SEED = "orvane-tallis-epoch-seed-0001";
const char* const EXPECTED =
    "173ce4472f1a2f53e8f15f607f1ae5fa55ebc5379c7a8fe8967d115a2460f6e2"
    "53df946721b4c9ee25afc80fe13a7461cf0cddc234cf164ecea9567a90cd919e";

// The machine over OpenSSL's BLAKE2b-512: an independent check of every digest
// the hash takes.
struct OpenSslBlake2b {
  static void b512(const uint8_t* in, uint32_t len, uint8_t out[64]) {
    const Digest d = openssl_b512(in, len);
    std::copy(d.begin(), d.end(), out);
  }
  static void b512_64(const uint8_t in[64], uint8_t out[64]) { b512(in, 64, out); }
};

template <class B>
void machine_on(const uint8_t* rom, uint32_t len, const uint8_t* salt, uint32_t salt_len, uint8_t* out) {
  velquor::NoVmHooks hooks;
  velquor::run_vm_with<B>(rom, len, salt, salt_len, out, hooks);
}

// Every way the module can run the machine; faster backends join this table.
struct Machine {
  const char* name;
  void (*run)(const uint8_t* rom, uint32_t len, const uint8_t* salt, uint32_t salt_len, uint8_t* out);
};
const Machine MACHINES[] = {
    {"velquor_hash", velquor_hash},
    {"portable BLAKE2b", machine_on<velquor::PortableBlake2b>},
    {"OpenSSL BLAKE2b", machine_on<OpenSslBlake2b>},
};

TEST(SelfTest, PassesOnEveryCall) {
  EXPECT_EQ(velquor_selftest(), 1);
  EXPECT_EQ(velquor_selftest(), 1);
}

TEST(SelfTest, KnownAnswerThroughTheMachine) {
  auto rom = std::make_unique<uint8_t[]>(ROM_BYTES);
  velquor_build_rom(reinterpret_cast<const uint8_t*>(SEED), 29, rom.get(), ROM_BYTES);

  Bytes salt = text("nonce-0");
  salt.resize(16, 0);
  RecordingTracer tr;
  Digest out;
  velquor::run_vm_traced(rom.get(), ROM_BYTES, salt.data(), 16, out.data(), tr);
  EXPECT_EQ(to_hex(out), EXPECTED);
  EXPECT_EQ(tr.mask, 0x1ffffffu);
  EXPECT_EQ(tr.reads.size(), 524u);
  EXPECT_EQ(le32(tr.final_block.data() + 128), 524u);
  for (const auto& r : tr.reads) ASSERT_EQ(r.line, r.address) << "a power-of-two ROM never falls back";

  // Every backend gives the known answer.
  Digest plain;
  for (const Machine& machine : MACHINES) {
    plain.fill(0);
    machine.run(rom.get(), ROM_BYTES, salt.data(), 16, plain.data());
    EXPECT_EQ(to_hex(plain), EXPECTED) << machine.name;
  }

  // The salt is 16 bytes: the seven characters alone are another salt.
  velquor_hash(rom.get(), ROM_BYTES, salt.data(), 7, plain.data());
  EXPECT_NE(to_hex(plain), EXPECTED);
}

}  // namespace
