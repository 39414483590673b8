// Cost of the payload text a worker writes before every hash attempt.
#include "hash/velquor.h"
#include "protocol/canonical_json.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Fixed sample from which the payload benchmarks start, so their timings cover the same fields;
// afterwards the loops change only the nonce.
canonical_json::HashPayload typical_payload() {
  canonical_json::HashPayload p;
  p.classifier_version = "cls-7";
  p.dataset_cycle = 2;
  p.difficulty = 18;
  p.hit_hash = "9f2c4e1a7b3d5f60817263544536271809fa8b7c6d5e4f30211203f4e5d6c7b8";
  p.index = 123456;
  p.miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  // Has 19 decimal digits, about 6.5e18, and keeps that many however long a run increments it.
  p.nonce = 0x5a5a5a5a12345678u;
  p.previous_hash = "00000000ab54cd9832fe017a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c";
  p.timestamp = 1718000000.123456;
  p.transfer_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  p.verification_score = 0.8734512;
  return p;
}

// A fresh string per attempt.
void BM_Serialize(benchmark::State& state) {
  canonical_json::HashPayload p = typical_payload();
  for (auto _ : state) {
    std::string text = canonical_json::serialize(p);
    // Counts the text as used, so the compiler can't drop the work being timed.
    benchmark::DoNotOptimize(text.data());
    ++p.nonce;
  }
}
BENCHMARK(BM_Serialize);

// One buffer kept across attempts.
void BM_SerializeInto(benchmark::State& state) {
  canonical_json::HashPayload p = typical_payload();
  // Declared outside the loop so that storage grown in one iteration can serve the next.
  std::string text;
  for (auto _ : state) {
    canonical_json::serialize_into(text, p);
    benchmark::DoNotOptimize(text.data());
    ++p.nonce;
  }
}
BENCHMARK(BM_SerializeInto);

// Cycles through four values of different magnitude and digit count, so the reported time is an
// average over the mix.
void BM_AppendDouble(benchmark::State& state) {
  const double values[] = {1718000000.123456, 0.8734512, 1.373428634809579e18, 3.0};
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // The mask works because the array has four entries: i = 5 picks values[1], 0.8734512. Another
    // length needs another index rule.
    canonical_json::append_double(out, values[i++ & 3]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendDouble);

// One whole attempt on a 32 MiB ROM, for the share of it the text takes.
void BM_SerializeAndHash(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count; the ROM is built once, outside the timed loop.
  static std::vector<uint8_t> rom = [] {
    std::vector<uint8_t> r(VELQUOR_ROM_SIZE);
    const uint8_t seed[32] = {1, 2, 3};
    velquor_build_rom(seed, sizeof seed, r.data(), static_cast<uint32_t>(r.size()));
    return r;
  }();
  canonical_json::HashPayload p = typical_payload();
  std::string text;
  uint8_t out[VELQUOR_OUT_SIZE];
  for (auto _ : state) {
    canonical_json::serialize_into(text, p);
    // Pointer and length are read afresh after each serialization, since the string may have moved
    // or changed size.
    velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         rom.data(), static_cast<uint32_t>(rom.size()), out);
    benchmark::DoNotOptimize(out);
    ++p.nonce;
  }
}
BENCHMARK(BM_SerializeAndHash)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
