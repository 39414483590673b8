// velquor hash benchmarks. Run from a release build, e.g.
//   velquor_hash_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hash/blake2b.h"
#include "hash/velquor.h"
#include "hash/vm_impl.h"

#ifdef VELQUOR_BENCH_SODIUM
#include <sodium.h>
#endif

namespace {

constexpr uint32_t ROM_BYTES = VELQUOR_ROM_SIZE;

// ---- BLAKE2b-512 of a 64-byte input, each result the next input -------------

void BM_Blake2b512_64_Velquor(benchmark::State& state) {
  uint8_t h[64] = {1};
  for (auto _ : state) {
    velquor::blake2b_512_64(h, h);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Blake2b512_64_Velquor);

// The same chain through the call that takes lengths, so the gap to the row before it is what the
// fixed-size form saves.
void BM_Blake2b512_64_VelquorGeneralForm(benchmark::State& state) {
  uint8_t h[64] = {1};
  for (auto _ : state) {
    velquor::blake2b(h, 64, h, 64);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Blake2b512_64_VelquorGeneralForm);

// OpenSSL at its fastest: the algorithm fetched once, one context reused.
struct OpenSsl {
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The members are initialised before this body runs, so a null from either call ends in an
  // exception and never reaches b512.
  OpenSsl() {
    if (!md || !ctx) throw std::runtime_error("OpenSSL BLAKE2B-512 unavailable");
  }
  ~OpenSsl() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void b512(const uint8_t* in, size_t len, uint8_t out[64]) {
    unsigned n = 0;
    // Each init restarts the context for a new message without allocating another. The input is
    // absorbed before the final call writes, so out may be the same array as in, as in the chained
    // benchmark.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in, len);
    EVP_DigestFinal_ex(ctx, out, &n);
  }
};
// A context holds the state of the hash in progress, so threads cannot share one; each gets its
// own.
thread_local OpenSsl openssl;

void BM_Blake2b512_64_OpenSsl(benchmark::State& state) {
  uint8_t h[64] = {1};
  for (auto _ : state) {
    openssl.b512(h, 64, h);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Blake2b512_64_OpenSsl);

void BM_Blake2b512_64_OpenSslOneShot(benchmark::State& state) {
  uint8_t h[64] = {1};
  unsigned n = 0;
  for (auto _ : state) {
    // EVP_Digest sets up and releases a context on every call, a cost the reused context above
    // does not pay.
    EVP_Digest(h, 64, h, &n, EVP_blake2b512(), nullptr);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Blake2b512_64_OpenSslOneShot);

#ifdef VELQUOR_BENCH_SODIUM
// Initialised before main starts, and so before any benchmark runs. sodium_init returns 1 when the
// library was already set up, which counts as ready too.
const bool sodium_ready = sodium_init() >= 0;

void BM_Blake2b512_64_Sodium(benchmark::State& state) {
  if (!sodium_ready) return state.SkipWithError("sodium_init failed");
  uint8_t h[64] = {1};
  for (auto _ : state) {
    crypto_generichash(h, 64, h, 64, nullptr, 0);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Blake2b512_64_Sodium);
#endif

// ---- the ROM --------------------------------------------------------------

struct FreeRom {
  // Memory from aligned_alloc has to go back through free; the default delete[] of unique_ptr
  // would not match it.
  void operator()(uint8_t* p) const { std::free(p); }
};
using Rom = std::unique_ptr<uint8_t[], FreeRom>;

// A ROM aligned to its lines, or to 2 MiB with transparent huge pages asked for.
Rom allocate_rom(bool huge_pages) {
  const size_t align = huge_pages ? size_t(2) << 20 : 64;
  // aligned_alloc expects a size that is a multiple of the alignment, so ROM_BYTES must be a
  // multiple of 2 MiB for the huge-page form.
  Rom rom(static_cast<uint8_t*>(std::aligned_alloc(align, ROM_BYTES)));
  if (!rom) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge_pages) madvise(rom.get(), ROM_BYTES, MADV_HUGEPAGE);
#endif
  return rom;
}

const uint8_t SEED[32] = {0x5e, 0xed};

void BM_BuildRom(benchmark::State& state) {
  // Allocated once outside the loop, so the page faults of first touching the memory fall on the
  // first build and later ones rewrite the same pages.
  Rom rom = allocate_rom(false);
  for (auto _ : state) {
    velquor_build_rom(SEED, sizeof SEED, rom.get(), ROM_BYTES);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(ROM_BYTES));
}
BENCHMARK(BM_BuildRom)->Unit(benchmark::kMillisecond);

// One ROM for all hash benchmarks, built on first use.
const uint8_t* shared_rom(bool huge_pages) {
  static Rom plain, huge;
  Rom& r = huge_pages ? huge : plain;
  static std::once_flag once[2];
  // The threads of a multi-threaded run all arrive here before their timed loops; the first builds
  // the ROM and the others wait until it is complete. The flag doubles as the index, 0 for plain
  // and 1 for huge, so each form is built at most once and only if a benchmark asks for it. Both
  // stay allocated until the process exits.
  std::call_once(once[huge_pages], [&] {
    r = allocate_rom(huge_pages);
    velquor_build_rom(SEED, sizeof SEED, r.get(), ROM_BYTES);
  });
  return r.get();
}

// A payload like the miner's, with the nonce changing every attempt.
struct Payload {
  char text[160];
  uint32_t len = 0;
  void set(uint64_t nonce) {
    // snprintf returns the length without the terminating zero. The fixed text is 91 characters
    // and a 64-bit nonce adds 1 to 20 digits, so len runs from 92 to 111: within the buffer, and
    // within one 128-byte BLAKE2b block whatever the nonce.
    len = uint32_t(std::snprintf(text, sizeof text,
                                 "{\"index\":1200,\"miner\":\"VEL0123456789abcdef0123456789abcdef01234567\","
                                 "\"nonce\":%llu,\"prev\":\"00ab\"}",
                                 static_cast<unsigned long long>(nonce)));
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text); }
};

template <bool HugePages>
void BM_HashPayload(benchmark::State& state) {
  const uint8_t* rom = shared_rom(HugePages);
  Payload p;
  uint8_t out[64];
  // Threads start 2^40 apart, so thread 1 begins at 1099511627776 and would meet thread 2's nonces
  // only after 2^40 attempts. Without the offset all threads would hash the same payloads.
  uint64_t nonce = uint64_t(state.thread_index()) << 40;
  for (auto _ : state) {
    p.set(nonce++);
    velquor_hash_payload(p.bytes(), p.len, rom, ROM_BYTES, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
// The four threads read one shared ROM. Rates are taken over wall time, so the four-thread row
// shows the combined throughput.
BENCHMARK(BM_HashPayload<false>)
    ->Name("BM_HashPayload")
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_HashPayload<true>)
    ->Name("BM_HashPayload_HugePages")
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// The same machine on another library's BLAKE2b-512 (the payload's BLAKE2b-256
// pre-hash, one compression, stays ours: OpenSSL 3.0 has no 256-bit form).
struct OpenSslBlake2b {
  // Both forms forward to the calling thread's openssl object, so the machine runs on the already
  // fetched algorithm and a reused context.
  static void b512(const uint8_t* in, uint32_t len, uint8_t out[64]) { openssl.b512(in, len, out); }
  static void b512_64(const uint8_t in[64], uint8_t out[64]) { openssl.b512(in, 64, out); }
};
#ifdef VELQUOR_BENCH_SODIUM
struct SodiumBlake2b {
  static void b512(const uint8_t* in, uint32_t len, uint8_t out[64]) {
    crypto_generichash(out, 64, in, len, nullptr, 0);
  }
  static void b512_64(const uint8_t in[64], uint8_t out[64]) {
    crypto_generichash(out, 64, in, 64, nullptr, 0);
  }
};
#endif

template <class B>
void BM_HashPayloadOn(benchmark::State& state) {
  const uint8_t* rom = shared_rom(false);
  Payload p;
  uint8_t digest[32], out[64];
  uint64_t nonce = 0;
  velquor::NoVmHooks hooks;
  for (auto _ : state) {
    p.set(nonce++);
    // The payload digest serves as the 32-byte salt and is made the same way for every B, so the
    // rows differ only in the BLAKE2b that the machine itself calls.
    velquor::blake2b(p.bytes(), p.len, digest, 32);
    velquor::run_vm_with<B>(rom, ROM_BYTES, digest, 32, out, hooks);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashPayloadOn<velquor::PortableBlake2b>)
    ->Name("BM_HashPayloadOn_VelquorBlake2b")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashPayloadOn<OpenSslBlake2b>)
    ->Name("BM_HashPayloadOn_OpenSslBlake2b")
    ->Unit(benchmark::kMicrosecond);
#ifdef VELQUOR_BENCH_SODIUM
BENCHMARK(BM_HashPayloadOn<SodiumBlake2b>)
    ->Name("BM_HashPayloadOn_SodiumBlake2b")
    ->Unit(benchmark::kMicrosecond);
#endif

// One program's generation alone: 192 links, the bulk of a hash.
void BM_ExpandProgram(benchmark::State& state) {
  uint8_t seed[64] = {3};
  // 6144 bytes are 256 instructions of 24 bytes, and at 32 bytes a link they take the 192 links.
  alignas(64) uint8_t program[6144];
  for (auto _ : state) {
    velquor::expand(seed, 64, program, sizeof program);
    // Feeding a byte of the output back makes each expansion wait for the one before it and varies
    // the seed, so the calls can be neither overlapped nor folded into one.
    seed[0] = program[0];
    benchmark::DoNotOptimize(program);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpandProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
