// velquor: the memory-hard proof-of-work hash.
//
// The module is self-contained (its own BLAKE2b, no allocation, no I/O) so that
// it can be linked into the miner, loaded alone as libvelquor.so, or compiled to
// WebAssembly. Every entry point is a plain unmangled C function.
//
// Lengths are bytes. A ROM is usable from 64 bytes (one line) to 2^31 bytes
// (the largest whose address mask fits 32 bits); the miner always uses
// VELQUOR_ROM_SIZE. Build a ROM completely before hashing against it and leave
// it unchanged while hashes read it; then any number of threads may hash
// against it at once. For speed, align a ROM to 64 bytes, so that each line
// the machine reads is one cache line (a plain 32 MiB std::vector is not, and
// measured slower; see bench/RESULTS.md), and better to 2 MiB with transparent
// huge pages.
//
// Out-of-range lengths are refused, never trusted: a call with a ROM length
// below 64 or above 2^31 reads nothing; velquor_build_rom then writes nothing,
// and velquor_hash / velquor_hash_payload write 64 bytes of 0xff to out. All
// ones is the largest possible value, so a refused hash never meets a target.
// The static-buffer calls refuse the same way when a length exceeds its buffer
// (seed over 256, salt or payload over 1,024, ROM over 33,554,432 bytes).
#ifndef VELQUOR_H
#define VELQUOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELQUOR_ROM_SIZE 33554432u /* 32 MiB: the ROM every miner and node uses */
#define VELQUOR_OUT_SIZE 64u
#define VELQUOR_MAX_LANES 32u /* most payloads one batch call hashes side by side */

/* Fills rom[0..rom_len) from the seed (any length; 32 bytes for the miner). */
void velquor_build_rom(const uint8_t* seed, uint32_t seed_len, uint8_t* rom, uint32_t rom_len);

/* Runs the virtual machine for a salt (only its first 96 bytes count; 0 bytes is
 * a valid salt) against a built ROM and writes 64 bytes to out. */
void velquor_hash(const uint8_t* rom, uint32_t rom_len, const uint8_t* salt, uint32_t salt_len,
                  uint8_t out[64]);

/* velquor_hash with the salt set to BLAKE2b-256(payload), a 32-byte digest; a
 * payload of any length, also 0, is allowed. The miner compares out[0..32), read
 * as a big-endian number, with the work's target. */
void velquor_hash_payload(const uint8_t* payload, uint32_t payload_len, const uint8_t* rom,
                          uint32_t rom_len, uint8_t out[64]);

/* Batches, for miners: the same hashes as velquor_hash_payload, several at a
 * time. On a vector unit the BLAKE2b chains of independent payloads run in its
 * lanes, and the machines run interleaved so that their ROM reads overlap
 * instead of waiting one after another.
 *
 * velquor_batch_lanes() is how many payloads one batch hashes together on this
 * machine (4, 8 or 32: with the AVX-512 kernel, four 8-lane batches whose
 * programs run compiled as one group of 32); velquor_simd_path() names the
 * kernel in use ("scalar", "avx2" or "avx512"). The choice is made once per process: the widest kernel
 * the CPU and operating system run, unless the environment variable
 * VELQUOR_SIMD names a narrower one.
 *
 * velquor_hash_payload_batch hashes payloads[k][0..payload_lens[k]) for
 * k < count (0 to VELQUOR_MAX_LANES; extra entries are ignored) and writes
 * payload k's 64 bytes to out + 64 k, exactly what velquor_hash_payload writes
 * for it. A refused ROM length fills all count outputs with 0xff. */
uint32_t velquor_batch_lanes(void);
const char* velquor_simd_path(void);
void velquor_hash_payload_batch(const uint8_t* const payloads[], const uint32_t payload_lens[], uint32_t count,
                                const uint8_t* rom, uint32_t rom_len, uint8_t* out);

/* Compiled batches: the same hashes again, with each program of the machine
 * compiled to native code before it runs instead of interpreted (x86-64 on
 * System V systems; elsewhere velquor_code_size() is 0 and these calls
 * interpret). The module maps no memory: the caller passes a code buffer of
 * velquor_code_size() bytes, the same memory twice, `write` writable and `run`
 * executable (never one mapping both). One buffer per thread.
 *
 * velquor_hash_payload_batch_compiled writes exactly what
 * velquor_hash_payload_batch writes. It interprets instead when code is NULL
 * or too small, when the ROM length is not a power of two or the ROM does not
 * start on a 16-byte boundary, and when the compiled code failed the check it
 * must pass once per process before first use (it must reproduce the
 * interpreter's outputs). velquor_compiled_in_use(code) is 1 when batches with
 * this buffer run compiled (given such a ROM), else 0. */
typedef struct velquor_code {
  uint8_t* write;
  const uint8_t* run;
  size_t size;
} velquor_code;
size_t velquor_code_size(void);
void velquor_hash_payload_batch_compiled(const uint8_t* const payloads[], const uint32_t payload_lens[],
                                         uint32_t count, const uint8_t* rom, uint32_t rom_len, uint8_t* out,
                                         const velquor_code* code);
int velquor_compiled_in_use(const velquor_code* code);

/* Builds its own 32 MiB ROM and checks one known answer: 1 passed, 0 failed.
 * Prints nothing. Not reentrant: one call at a time (its ROM is static). */
int velquor_selftest(void);

/* Static-buffer interface for hosts that cannot pass pointers (WebAssembly).
 * Write the input into g_salt, call, read 64 bytes from g_out. The buffers are
 * module state: one call at a time. wasm_build_rom(seed_len, rom_len) builds
 * g_rom[0..rom_len) from g_salt and leaves the rest of g_rom as it was;
 * wasm_hash and wasm_hash_payload hash g_salt against g_rom[0..rom_len) into
 * g_out and change neither g_salt nor g_rom. */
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
