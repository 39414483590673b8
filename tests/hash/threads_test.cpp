// Many threads hashing against one shared ROM, and ROMs built side by side:
// the module keeps all state on the caller's frame.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hash/velquor.h"
#include "tests/hash/support.h"

namespace {

using namespace velquor_test;

// Works out results on one thread, repeats the same calls on several at once, and compares the
// two. The first test has six threads hash against one finished ROM, and the second has four
// threads each build a ROM. Every thread writes only to its own elements of vectors sized
// beforehand, so no lock is needed, and the comparison waits until all have joined.
TEST(Threads, ManyHashersShareOneRom) {
  constexpr uint32_t ROM_LEN = 1 << 20;
  constexpr int SALTS = 24, THREADS = 6;
  Bytes rom(ROM_LEN);
  const Bytes seed = text("shared rom");
  velquor_build_rom(seed.data(), uint32_t(seed.size()), rom.data(), ROM_LEN);

  std::vector<Digest> expected(SALTS);
  for (int s = 0; s < SALTS; ++s) {
    const Bytes payload = text("{\"nonce\":" + std::to_string(s) + "}");
    velquor_hash_payload(payload.data(), uint32_t(payload.size()), rom.data(), ROM_LEN, expected[s].data());
  }

  std::vector<std::vector<Digest>> got(THREADS, std::vector<Digest>(SALTS));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < SALTS; ++k) {
        // The threads start at salts 0, 5, 10, 15, 20 and 1, the last because 25 mod 24 is 1.
        const int s = (k + 5 * t) % SALTS;  // each thread in its own order
        const Bytes payload = text("{\"nonce\":" + std::to_string(s) + "}");
        velquor_hash_payload(payload.data(), uint32_t(payload.size()), rom.data(), ROM_LEN, got[t][s].data());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t)
    for (int s = 0; s < SALTS; ++s) EXPECT_EQ(got[t][s], expected[s]) << "thread " << t << " salt " << s;
}

TEST(Threads, RomsBuiltConcurrentlyEqualRomsBuiltAlone) {
  constexpr uint32_t ROM_LEN = 1 << 18;
  constexpr int THREADS = 4;
  std::vector<Bytes> alone(THREADS, Bytes(ROM_LEN)), together(THREADS, Bytes(ROM_LEN));
  // A different seed for each thread makes any mixing of state between builds show up as a wrong
  // ROM.
  auto seed = [](int t) { return text("rom-" + std::to_string(t)); };
  for (int t = 0; t < THREADS; ++t) {
    const Bytes s = seed(t);
    velquor_build_rom(s.data(), uint32_t(s.size()), alone[t].data(), ROM_LEN);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const Bytes s = seed(t);
      velquor_build_rom(s.data(), uint32_t(s.size()), together[t].data(), ROM_LEN);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(together[t], alone[t]) << "thread " << t;
}

}  // namespace
