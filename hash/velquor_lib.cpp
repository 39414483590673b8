// The module's entry points: ROM build, the two hashes and the self-test.
#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/expand.h"
#include "hash/sanitizers.h"
#include "hash/velquor.h"
#include "hash/vm.h"

namespace {

using namespace velquor;

void reject(uint8_t out[64]) { VELQUOR_MEMSET(out, config::REJECTED_OUTPUT_BYTE, VELQUOR_OUT_SIZE); }

// The self-test's known answer: the digest for the seed and salt below.
constexpr uint8_t SELFTEST_SEED[] = "orvane-tallis-epoch-seed-0001";
constexpr uint32_t SELFTEST_SEED_LEN = sizeof SELFTEST_SEED - 1;  // no terminating zero
static_assert(SELFTEST_SEED_LEN == 29);
constexpr uint32_t SELFTEST_SALT_LEN = 16;  // "nonce-0" and nine zero bytes
constexpr uint8_t SELFTEST_SALT[SELFTEST_SALT_LEN] = {'n', 'o', 'n', 'c', 'e', '-', '0'};
constexpr uint8_t SELFTEST_EXPECTED[VELQUOR_OUT_SIZE] = {
    0x17, 0x3c, 0xe4, 0x47, 0x2f, 0x1a, 0x2f, 0x53, 0xe8, 0xf1, 0x5f, 0x60, 0x7f, 0x1a, 0xe5, 0xfa,
    0x55, 0xeb, 0xc5, 0x37, 0x9c, 0x7a, 0x8f, 0xe8, 0x96, 0x7d, 0x11, 0x5a, 0x24, 0x60, 0xf6, 0xe2,
    0x53, 0xdf, 0x94, 0x67, 0x21, 0xb4, 0xc9, 0xee, 0x25, 0xaf, 0xc8, 0x0f, 0xe1, 0x3a, 0x74, 0x61,
    0xcf, 0x0c, 0xdd, 0xc2, 0x34, 0xcf, 0x16, 0x4e, 0xce, 0xa9, 0x56, 0x7a, 0x90, 0xcd, 0x91, 0x9e,
};

// The self-test's own ROM, apart from every ROM a caller owns. Line-aligned so
// that no read straddles two cache lines.
alignas(64) uint8_t selftest_rom[config::ROM_SIZE];

}  // namespace

extern "C" {

VELQUOR_EXPORT void velquor_build_rom(const uint8_t* seed, uint32_t seed_len, uint8_t* rom,
                                      uint32_t rom_len) {
  if (!config::rom_len_accepted(rom_len)) return;
  expand(seed, seed_len, rom, rom_len);
  // ThreadSanitizer sees none of expand's stores (each link is copied out
  // inline, 32 bytes at a time) and, in its build, none of the kernels' loads:
  // this mark, and the batch entry point's, stand for the whole ROM.
  sanitizer_saw_write(rom, rom_len);
}

VELQUOR_EXPORT void velquor_hash(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                                 uint8_t out[64]) {
  if (!config::rom_len_accepted(rom_len)) return reject(out);
  run_vm(rom, rom_len, salt, salt_len, out);
}

VELQUOR_EXPORT void velquor_hash_payload(const uint8_t* payload, uint32_t payload_len, const uint8_t* rom,
                                         uint32_t rom_len, uint8_t out[64]) {
  if (!config::rom_len_accepted(rom_len)) return reject(out);
  // The payload enters the machine only through its 32-byte digest.
  uint8_t digest[BLAKE2B_256];
  blake2b(payload, payload_len, digest, BLAKE2B_256);
  run_vm(rom, rom_len, digest, BLAKE2B_256, out);
}

VELQUOR_EXPORT int velquor_selftest(void) {
  velquor_build_rom(SELFTEST_SEED, SELFTEST_SEED_LEN, selftest_rom, config::ROM_SIZE);
  uint8_t out[VELQUOR_OUT_SIZE];
  velquor_hash(selftest_rom, config::ROM_SIZE, SELFTEST_SALT, SELFTEST_SALT_LEN, out);
  for (uint32_t i = 0; i < VELQUOR_OUT_SIZE; ++i) {
    if (out[i] != SELFTEST_EXPECTED[i]) return 0;
  }
  return 1;
}

}  // extern "C"
