// The static-buffer interface: three module-owned buffers and entry points
// that take only lengths, for hosts that cannot pass pointers into their own
// memory (a WebAssembly host). One call at a time; the host serialises.
#include "hash/bytes.h"
#include "hash/config.h"
#include "hash/velquor.h"

namespace {

using namespace velquor;

alignas(64) uint8_t g_rom[config::STATIC_ROM_SIZE];
alignas(64) uint8_t g_salt[config::STATIC_SALT_SIZE];
alignas(64) uint8_t g_out[VELQUOR_OUT_SIZE];

// The host is not trusted with the lengths: every length is checked against
// the buffer it describes before anything is read or written.
bool static_rom_len_accepted(uint32_t rom_len) {
  return config::rom_len_accepted(rom_len) && rom_len <= config::STATIC_ROM_SIZE;
}

void reject_out() { VELQUOR_MEMSET(g_out, config::REJECTED_OUTPUT_BYTE, sizeof g_out); }

}  // namespace

extern "C" {

VELQUOR_EXPORT uint8_t* get_rom_ptr(void) { return g_rom; }
VELQUOR_EXPORT uint8_t* get_salt_ptr(void) { return g_salt; }
VELQUOR_EXPORT uint8_t* get_out_ptr(void) { return g_out; }

VELQUOR_EXPORT void wasm_build_rom(uint32_t seed_len, uint32_t rom_len) {
  if (seed_len > config::STATIC_SEED_MAX || !static_rom_len_accepted(rom_len)) return;
  velquor_build_rom(g_salt, seed_len, g_rom, rom_len);
}

VELQUOR_EXPORT void wasm_hash(uint32_t rom_len, uint32_t salt_len) {
  if (salt_len > config::STATIC_SALT_SIZE || !static_rom_len_accepted(rom_len)) return reject_out();
  velquor_hash(g_rom, rom_len, g_salt, salt_len, g_out);
}

VELQUOR_EXPORT void wasm_hash_payload(uint32_t payload_len, uint32_t rom_len) {
  if (payload_len > config::STATIC_SALT_SIZE || !static_rom_len_accepted(rom_len)) return reject_out();
  velquor_hash_payload(g_salt, payload_len, g_rom, rom_len, g_out);
}

}  // extern "C"
