// The ROM cache: oldest-inserted eviction with three entries, lookups that do
// not refresh an entry's age, evicted ROMs kept alive by their users, and one
// build per key even when many threads ask for it at once.
#include "protocol/rom_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A cheap stand-in builder with a small ROM: it records what it was asked for,
// so the tests see every build, its seed, and any overlap between builds.
struct BuildLog {
  static inline std::mutex mu;
  static inline std::vector<std::array<unsigned char, 32>> seeds;
  static inline std::atomic<int> active{0};
  static inline std::atomic<int> max_active{0};
  static inline std::atomic<int> delay_ms{0};

  static void reset() {
    std::lock_guard<std::mutex> lock(mu);
    seeds.clear();
    active = 0;
    max_active = 0;
    delay_ms = 0;
  }
  static size_t builds() {
    std::lock_guard<std::mutex> lock(mu);
    return seeds.size();
  }

  static void build(const uint8_t* seed, uint32_t seed_len, uint8_t* rom, uint32_t rom_len) {
    const int now = ++active;
    int seen = max_active.load();
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    EXPECT_EQ(seed_len, 32u);
    std::array<unsigned char, 32> copy{};
    std::copy(seed, seed + 32, copy.begin());
    for (uint32_t i = 0; i < rom_len; ++i) rom[i] = static_cast<uint8_t>(seed[i % 32] + i);
    {
      std::lock_guard<std::mutex> lock(mu);
      seeds.push_back(copy);
    }
    --active;
  }
};

constexpr size_t kSmallRom = 4096;

std::array<unsigned char, 32> digest_of(int n) {
  std::array<unsigned char, 32> d{};
  d.fill(static_cast<unsigned char>(n));
  return d;
}
std::string key_of(int n) { return std::string(64, static_cast<char>('a' + n)); }

class RomCacheTest : public testing::Test {
 protected:
  void SetUp() override { BuildLog::reset(); }
  RomCache cache{kSmallRom, BuildLog::build};
};

TEST_F(RomCacheTest, HitEvictRebuildOrderWithFourKeys) {
  auto rom1 = cache.lookup(digest_of(1), key_of(1));
  ASSERT_EQ(rom1->size(), kSmallRom);
  EXPECT_EQ(rom1->data()[0], 1) << "built from the 32-byte digest";
  cache.lookup(digest_of(2), key_of(2));
  cache.lookup(digest_of(3), key_of(3));
  EXPECT_EQ(BuildLog::builds(), 3u);

  // A hit returns the same ROM, builds nothing and does not refresh key 1's age.
  EXPECT_EQ(cache.lookup(digest_of(1), key_of(1)).get(), rom1.get());
  EXPECT_EQ(BuildLog::builds(), 3u);

  // A fourth key evicts the oldest-inserted one, key 1, even though it was just used.
  cache.lookup(digest_of(4), key_of(4));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{key_of(2), key_of(3), key_of(4)}));

  // Asking for key 1 again rebuilds it, evicts the then-oldest (2) and makes 1 the newest.
  auto rebuilt = cache.lookup(digest_of(1), key_of(1));
  EXPECT_EQ(BuildLog::builds(), 5u);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{key_of(3), key_of(4), key_of(1)}));
  EXPECT_NE(rebuilt.get(), rom1.get());
  EXPECT_EQ(*rebuilt, *rom1);
  EXPECT_EQ(cache.keys().size(), ROM_CACHE_CAPACITY);
  // Every listed key holds its ROM: asking for each again builds nothing, and
  // the oldest of them is the one any() hands out.
  for (int n : {3, 4, 1}) cache.lookup(digest_of(n), key_of(n));
  EXPECT_EQ(BuildLog::builds(), 5u);
  EXPECT_EQ(cache.any().get(), cache.lookup(digest_of(3), key_of(3)).get());
}

TEST_F(RomCacheTest, EvictedRomStaysValidForItsUser) {
  std::shared_ptr<const Rom> in_use = cache.lookup(digest_of(7), key_of(7));
  const std::vector<uint8_t> expected(in_use->data(), in_use->data() + in_use->size());
  for (int n = 8; n < 12; ++n) cache.lookup(digest_of(n), key_of(n));  // evicts key 7
  const std::vector<std::string> keys = cache.keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key_of(7)), 0);
  EXPECT_EQ(in_use.use_count(), 1) << "the worker is now the only owner (the cache let go of it)";
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in_use->data())) << "the evicted ROM is still readable";
}

TEST_F(RomCacheTest, BuiltOnceWhileManyThreadsAskForTheSameKey) {
  BuildLog::delay_ms = 50;  // a slow build, so that the others arrive during it
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const Rom>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Half ask for key 1, half for key 2: two builds, never side by side.
      got[t] = cache.lookup(digest_of(1 + t % 2), key_of(1 + t % 2));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(BuildLog::builds(), 2u);
  EXPECT_EQ(BuildLog::max_active.load(), 1) << "two builds overlapped";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t].get(), got[t % 2].get());
}

}  // namespace
