// What velquor-bench hashes and how it checks the fast path: the miner's own
// payload batches (miner/payload_batch.h) for one fixed work unit, and an
// agreement check of the batch entry point against the single-hash one.
#pragma once

#include "hash/velquor.h"
#include "protocol/payload_batch.h"
#include "protocol/work.h"

#include <array>
#include <cstdint>
#include <string>

// A fixed, realistic work unit: the ROM it needs comes from the miner's seed
// derivation, its payload from the miner's payload_for.
Work bench_work();

using BatchHashFn = void (*)(const uint8_t* const payloads[], const uint32_t payload_lens[], uint32_t count,
                             const uint8_t* rom, uint32_t rom_len, uint8_t* out, const velquor_code* code);
using SingleHashFn = void (*)(const uint8_t* payload, uint32_t payload_len, const uint8_t* rom, uint32_t rom_len,
                              uint8_t out[64]);

struct Agreement {
  bool agree = false;
  uint64_t first_difference = 0;         // nonce of the first output that differs, when they disagree
  std::array<uint8_t, 32> batch_sum{};   // SHA-256 over the 64-byte outputs, in nonce order
  std::array<uint8_t, 32> single_sum{};
};

// Hashes the nonces first .. first + count - 1 of the work with the batch
// function (in batches of lanes, with the code buffer, null for none) and
// with the single one, and compares every output. The functions are
// parameters so that a test can hand in a broken one.
Agreement check_agreement(const Work& work, uint64_t first, uint32_t count, uint32_t lanes, const uint8_t* rom,
                          uint32_t rom_len, const velquor_code* code = nullptr,
                          BatchHashFn batch = velquor_hash_payload_batch_compiled,
                          SingleHashFn single = velquor_hash_payload);

std::string hex_of(const uint8_t* bytes, size_t length);
