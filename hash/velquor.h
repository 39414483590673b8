// velquor: the memory-hard proof-of-work hash.
//
// The module is self-contained (its own BLAKE2b, no allocation, no I/O) so that
// it can be linked into the miner, loaded alone as libvelquor.so, or compiled to
// WebAssembly. Every entry point is a plain unmangled C function.
#ifndef VELQUOR_H
#define VELQUOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELQUOR_ROM_SIZE 33554432u /* 32 MiB: the ROM every miner and node uses */
#define VELQUOR_OUT_SIZE 64u

/* Fills rom[0..rom_len) from the seed. */
void velquor_build_rom(const uint8_t* seed, uint32_t seed_len, uint8_t* rom, uint32_t rom_len);

/* Runs the virtual machine for a salt (only its first 96 bytes count) against a
 * built ROM and writes 64 bytes to out. */
void velquor_hash(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                  uint8_t out[64]);

/* velquor_hash with the salt set to BLAKE2b-256(payload). */
void velquor_hash_payload(const uint8_t* payload, uint32_t payload_len, const uint8_t* rom,
                          uint32_t rom_len, uint8_t out[64]);

/* Builds its own 32 MiB ROM and checks one known answer: 1 passed, 0 failed.
 * Not reentrant. */
int velquor_selftest(void);

/* Static-buffer interface for hosts that cannot pass pointers (WebAssembly). */
uint8_t* get_rom_ptr(void);  /* g_rom, 33,554,432 bytes */
uint8_t* get_salt_ptr(void); /* g_salt, 1,024 bytes */
uint8_t* get_out_ptr(void);  /* g_out, 64 bytes */
void wasm_build_rom(uint32_t seed_len, uint32_t rom_len);
void wasm_hash(uint32_t rom_len, uint32_t salt_len);
void wasm_hash_payload(uint32_t payload_len, uint32_t rom_len);

#ifdef __cplusplus
}
#endif

#endif
