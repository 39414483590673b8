// The worker's attempt path: the target comparison, the start nonce and its
// stride, the attempt batch, the ROM key and the hash of one attempt checked
// against an independent computation.
#include "miner/worker.h"

#include "hash/velquor.h"
#include "miner/canonical_json.h"
#include "miner/shared_state.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Limbs = std::array<uint64_t, 4>;  // least significant first

// The 32 big-endian bytes of a 256-bit number.
std::array<unsigned char, 32> be_bytes(const Limbs& value) {
  std::array<unsigned char, 32> out{};
  for (int limb = 0; limb < 4; ++limb) {
    for (int i = 0; i < 8; ++i) out[(3 - limb) * 8 + (7 - i)] = static_cast<unsigned char>(value[limb] >> (8 * i));
  }
  return out;
}

Limbs minus_one(Limbs v) {
  for (auto& limb : v) {
    if (limb-- != 0) break;
  }
  return v;
}

TEST(TargetTest, StrictlyBelowIsAHit) {
  const uint64_t max = UINT64_MAX;
  const Limbs targets[] = {
      {1, 0, 0, 0},
      {0, 0, 0, 1},                    // only the most significant limb set
      {0, 0, 1, 0},                    // borrow through two limbs below
      {max, max, max, max},            // 2^256 - 1
      {max, max, max, max >> 2},       // (2^256 - 1) / 4: an easy target
      {0x1234, 0, 0x8000000000000000ull, 7},
  };
  for (const Limbs& target : targets) {
    SCOPED_TRACE(testing::Message() << target[3] << ":" << target[2] << ":" << target[1] << ":" << target[0]);
    EXPECT_FALSE(hash_below_target(be_bytes(target).data(), target)) << "equal is no hit";
    EXPECT_TRUE(hash_below_target(be_bytes(minus_one(target)).data(), target)) << "one below is a hit";
  }
}

TEST(TargetTest, MostSignificantDifferingLimbDecides) {
  // A larger high limb loses even when every lower limb is smaller.
  EXPECT_FALSE(hash_below_target(be_bytes({0, 0, 0, 2}).data(), Limbs{UINT64_MAX, UINT64_MAX, UINT64_MAX, 1}));
  EXPECT_TRUE(hash_below_target(be_bytes({UINT64_MAX, UINT64_MAX, UINT64_MAX, 1}).data(), Limbs{0, 0, 0, 2}));
  // Byte 0 of the hash is the most significant byte of limb 3.
  std::array<unsigned char, 32> hash{};
  hash[0] = 0x01;
  EXPECT_FALSE(hash_below_target(hash.data(), Limbs{UINT64_MAX, UINT64_MAX, UINT64_MAX, 0x00ffffffffffffffull}));
  EXPECT_TRUE(hash_below_target(hash.data(), Limbs{0, 0, 0, 0x0100000000000001ull}));
  // A target of 0 never hits, not even the all-zero hash.
  const std::array<unsigned char, 32> zero{};
  EXPECT_FALSE(hash_below_target(zero.data(), Limbs{}));
}

TEST(StartNonceTest, LittleEndianShiftedPlusIndex) {
  const std::array<unsigned char, 8> r = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  const uint64_t value = 0x8807060504030201ull;
  EXPECT_EQ(start_nonce(r, 0), value >> 1);
  EXPECT_EQ(start_nonce(r, 3), (value >> 1) + 3);
  const std::array<unsigned char, 8> ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(start_nonce(ones, 14), (UINT64_MAX >> 1) + 14);  // below 2^63 + thread_count
}

// A work unit that the workers treat as published work.
Work sample_work(int64_t index, int64_t dataset_cycle = 1) {
  Work work;
  work.index = index;
  work.timestamp = 1700000000.25;
  work.hit_hash = "ab12";
  work.previous_hash = "00ff";
  work.verification_score = 0.875;
  work.transfer_hash = "";
  work.difficulty = 18;
  work.dataset_cycle = dataset_cycle;
  work.classifier_version = "cls-7";
  work.target = {0, 0, 0, 0};
  work.pool_miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  return work;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(RomKeyTest, EpochOfFortyFiveBlocksAndCycle) {
  EXPECT_EQ(rom_key_for(sample_work(44)).hex, sha256_hex("testnet:velquor-rom:0:1"));
  EXPECT_EQ(rom_key_for(sample_work(45)).hex, sha256_hex("testnet:velquor-rom:1:1"));
  EXPECT_EQ(rom_key_for(sample_work(89)).hex, rom_key_for(sample_work(45)).hex);
  EXPECT_EQ(rom_key_for(sample_work(1234)).hex, sha256_hex("testnet:velquor-rom:27:1"));
  EXPECT_EQ(rom_key_for(sample_work(1234, 3)).hex, sha256_hex("testnet:velquor-rom:27:3"));
  EXPECT_EQ(rom_key_for(sample_work(-45, -2)).hex, sha256_hex("testnet:velquor-rom:-1:-2"));
  const RomKey key = rom_key_for(sample_work(90));
  EXPECT_EQ(key.hex.size(), 64u);
  char buf[3];
  std::string digest_hex;
  for (unsigned char b : key.digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    digest_hex += buf;
  }
  EXPECT_EQ(digest_hex, key.hex);
}

TEST(PayloadForTest, PaysThePoolMinerAddressOfTheWork) {
  Work work = sample_work(1234, 2);
  work.pool_miner_address = "VELffeeddccbbaa99887766554433221100ffeeddcc";
  const canonical_json::HashPayload payload = payload_for(work, 9876543210ull);
  EXPECT_EQ(canonical_json::serialize(payload),
            "{\"classifier_version\": \"cls-7\", \"dataset_cycle\": 2, \"difficulty\": 18, \"hit_hash\": \"ab12\", "
            "\"index\": 1234, \"miner_address\": \"VELffeeddccbbaa99887766554433221100ffeeddcc\", "
            "\"nonce\": 9876543210, \"previous_hash\": \"00ff\", \"timestamp\": 1700000000.25, "
            "\"transfer_hash\": \"\", \"verification_score\": 0.875}");
}

// A random source that hands out fixed values and counts its calls.
struct FixedRandom {
  std::vector<uint64_t> values;
  int calls = 0;
  RandomSource source() {
    return [this](unsigned char* bytes, int length) {
      EXPECT_EQ(length, 8);
      const uint64_t v = values.at(static_cast<size_t>(calls++) % values.size());
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
      return true;
    };
  }
};

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override { reset_shared_state_for_tests(); }
  void TearDown() override { reset_shared_state_for_tests(); }

  static void publish(const Work& work) {
    {
      std::lock_guard<std::mutex> lock(g_work_mu);
      g_work = work;
    }
    g_work_generation.fetch_add(1);
  }
};

TEST_F(WorkerTest, WaitsWithoutWorkAndDrawsNothing) {
  FixedRandom random{{42}};
  Worker worker(0, 2, random.source());
  EXPECT_EQ(worker.pass(), Worker::Pass::NoWork);
  // Work with index 0 and an empty previous_hash looks exactly like none.
  Work blank = sample_work(0);
  blank.previous_hash.clear();
  publish(blank);
  EXPECT_EQ(worker.pass(), Worker::Pass::NoWork);
  EXPECT_EQ(random.calls, 0);
  EXPECT_TRUE(g_rom_cache.keys().empty());
  EXPECT_EQ(g_total_attempts.load(), 0u);
  EXPECT_EQ(worker.pending_attempts(), 0);
  g_running = false;
  EXPECT_EQ(worker.pass(), Worker::Pass::Stopped);
}

TEST_F(WorkerTest, StridesByThreadCountAndFlushesEveryTwentyThousand) {
  const uint64_t r = 0xfedcba9876543210ull;
  FixedRandom random0{{r}};
  FixedRandom random3{{r, r + 2}};
  Worker w0(0, 4, random0.source());
  Worker w3(3, 4, random3.source());
  w0.set_up(sample_work(1234));
  w3.set_up(sample_work(1234));
  EXPECT_EQ(w0.nonce(), r >> 1);
  EXPECT_EQ(w3.nonce(), (r >> 1) + 3);

  for (int i = 1; i < ATTEMPT_FLUSH_THRESHOLD; ++i) {
    w0.count_attempt();
    if (i <= 3) {
      EXPECT_EQ(w0.nonce(), (r >> 1) + 4u * static_cast<uint64_t>(i));
    }
  }
  EXPECT_EQ(w0.pending_attempts(), 19999);
  EXPECT_EQ(g_total_attempts.load(), 0u) << "nothing is added before the batch is full";
  w0.count_attempt();
  EXPECT_EQ(g_total_attempts.load(), 20000u) << "the 20,000th attempt adds the whole batch";
  EXPECT_EQ(w0.pending_attempts(), 0);
  EXPECT_EQ(w0.nonce(), (r >> 1) + 4u * 20000u);

  // New work draws a new start but keeps the attempts not yet added.
  w3.count_attempt();
  w3.count_attempt();
  w3.set_up(sample_work(1235));
  EXPECT_EQ(random3.calls, 2);
  EXPECT_EQ(w3.nonce(), ((r + 2) >> 1) + 3);
  EXPECT_EQ(w3.pending_attempts(), 2);
  // Both works fall in the same ROM epoch: the ROM was built once.
  EXPECT_EQ(g_rom_cache.keys().size(), 1u);
  EXPECT_EQ(w0.rom().get(), w3.rom().get());
}

TEST_F(WorkerTest, AttemptHashesTheCanonicalPayloadAgainstTheWorksRom) {
  // The whole attempt path against an independent computation: the ROM from
  // the SHA-256 digest of the seed text, the payload text with the nonce, the
  // first 32 bytes of the hash.
  FixedRandom random{{0x0123456789abcdefull}};
  Worker worker(1, 2, random.source());
  Work work = sample_work(1234, 2);
  worker.set_up(work);
  const uint64_t nonce = worker.nonce();

  std::vector<uint8_t> rom(ROM_SIZE);
  unsigned char digest[32];
  const std::string seed = "testnet:velquor-rom:27:2";
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  velquor_build_rom(digest, 32, rom.data(), ROM_SIZE);
  ASSERT_EQ(worker.rom()->size(), rom.size());
  ASSERT_EQ(0, std::memcmp(worker.rom()->data(), rom.data(), rom.size()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(worker.rom()->data()) % 64, 0u) << "each ROM line is one cache line";

  for (int step = 0; step < 2; ++step) {
    const uint64_t attempt_nonce = nonce + 2u * static_cast<uint64_t>(step);
    const std::string text = canonical_json::serialize(payload_for(work, attempt_nonce));
    uint8_t expected[64];
    velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         rom.data(), ROM_SIZE, expected);
    unsigned char hash[32];
    EXPECT_FALSE(worker.hash_attempt(hash)) << "a target of 0 never hits";
    EXPECT_EQ(0, std::memcmp(hash, expected, 32)) << "attempt " << step;
    worker.count_attempt();
  }
}

}  // namespace
