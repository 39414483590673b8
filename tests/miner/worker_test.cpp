// The worker's attempt path: the target comparison, the start nonce and its
// stride, the ROM key, and the batches: the nonces they try, the hits they
// submit, the attempt count they flush, and their hashes checked against an
// independent computation.
#include "protocol/work_payload.h"
#include "miner/worker.h"

#include "hash/velquor.h"
#include "protocol/canonical_json.h"
#include "miner/mining_state.h"
#include "protocol/rom_seed.h"
#include "protocol/target.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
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

RomKey rom_key_for_work(const Work& work) { return rom_key_for(work.index, work.dataset_cycle); }

TEST(RomKeyTest, EpochOfFortyFiveBlocksAndCycle) {
  EXPECT_EQ(rom_key_for_work(sample_work(44)).hex, sha256_hex("testnet:velquor-rom:0:1"));
  EXPECT_EQ(rom_key_for_work(sample_work(45)).hex, sha256_hex("testnet:velquor-rom:1:1"));
  EXPECT_EQ(rom_key_for_work(sample_work(89)).hex, rom_key_for_work(sample_work(45)).hex);
  EXPECT_EQ(rom_key_for_work(sample_work(1234)).hex, sha256_hex("testnet:velquor-rom:27:1"));
  EXPECT_EQ(rom_key_for_work(sample_work(1234, 3)).hex, sha256_hex("testnet:velquor-rom:27:3"));
  EXPECT_EQ(rom_key_for_work(sample_work(-45, -2)).hex, sha256_hex("testnet:velquor-rom:-1:-2"));
  const RomKey key = rom_key_for_work(sample_work(90));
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

// The state of the test that runs: each test (and each case of a table)
// starts from a new one.
std::unique_ptr<MiningState> test_state;
MiningState& S() { return *test_state; }
void fresh_state() {
  test_state.reset();
  test_state = std::make_unique<MiningState>();
}

void record_share(Share share);

// A worker on the test's state whose hits go to the recorder below.
Worker make_worker(int32_t index, int32_t count, RandomSource random = openssl_random, WorkerHooks hooks = {}) {
  return Worker(S(), index, count, record_share, std::move(random), hooks);
}

std::shared_ptr<const PublishedWork> published(const Work& work) {
  return std::make_shared<const PublishedWork>(PublishedWork{work, "https://node.example", 1});
}

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override { fresh_state(); }
  void TearDown() override { test_state.reset(); }

  static void publish(const Work& work) { S().work.publish("https://node.example", work); }
};

TEST_F(WorkerTest, WaitsWithoutWorkAndDrawsNothing) {
  FixedRandom random{{42}};
  Worker worker = make_worker(0, 2, random.source());
  EXPECT_EQ(worker.pass(), Worker::Pass::NoWork);
  // Work with index 0 and an empty previous_hash looks exactly like none.
  Work blank = sample_work(0);
  blank.previous_hash.clear();
  publish(blank);
  EXPECT_EQ(worker.pass(), Worker::Pass::NoWork);
  EXPECT_EQ(random.calls, 0);
  EXPECT_TRUE(S().rom_cache.keys().empty());
  EXPECT_EQ(S().total_attempts.load(), 0u);
  EXPECT_EQ(worker.pending_attempts(), 0);
  S().running = false;
  EXPECT_EQ(worker.pass(), Worker::Pass::Stopped);
}

// The nonce written in a payload text.
uint64_t nonce_in(const std::string& text) {
  const std::string key = "\"nonce\": ";
  const size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

// Stand-ins for the batch hash and the submission. The fake hash writes each
// payload's own nonce into its output (big-endian, bytes 8 to 15), so that a
// hash handed on with another lane's nonce is caught; its first 8 bytes are 0
// (below kFakeTarget) for the nonces in hit_nonces and all ones otherwise.
const Limbs kFakeTarget = {0, 0, 0, 1};

struct Recorder {
  std::vector<std::string> payloads;  // every text handed to the batch hash, in order
  std::vector<uint32_t> batch_sizes;
  std::vector<uint64_t> hit_nonces;
  struct Submission {
    uint64_t nonce;
    std::array<unsigned char, 32> hash;
    int64_t work_index;
  };
  std::vector<Submission> submissions;
  std::function<void()> on_submit;  // runs inside each submission
};
Recorder recorder;

std::array<unsigned char, 32> fake_hash(uint64_t nonce) {
  std::array<unsigned char, 32> hash;
  hash.fill(0xff);
  const bool hit = std::find(recorder.hit_nonces.begin(), recorder.hit_nonces.end(), nonce) !=
                   recorder.hit_nonces.end();
  if (hit) std::fill(hash.begin(), hash.begin() + 8, 0);
  for (int i = 0; i < 8; ++i) hash[8 + i] = static_cast<unsigned char>(nonce >> (8 * (7 - i)));
  return hash;
}

void recording_hash(const uint8_t* const payloads[], const uint32_t lens[], uint32_t count, const uint8_t*,
                    uint32_t, uint8_t* out) {
  recorder.batch_sizes.push_back(count);
  for (uint32_t k = 0; k < count; ++k) {
    recorder.payloads.emplace_back(reinterpret_cast<const char*>(payloads[k]), lens[k]);
    const std::array<unsigned char, 32> hash = fake_hash(nonce_in(recorder.payloads.back()));
    std::memcpy(out + 64 * k, hash.data(), 32);
    std::memset(out + 64 * k + 32, 0xa5, 32);
  }
}

void record_share(Share share) {
  recorder.submissions.push_back({share.nonce, share.hash, share.work->work.index});
  if (recorder.on_submit) recorder.on_submit();
}

WorkerHooks recording_hooks(uint32_t lanes) { return WorkerHooks{.lanes = lanes, .hash_batch = recording_hash}; }

class BatchTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    recorder = Recorder{};
  }
  void TearDown() override {
    recorder = Recorder{};
    WorkerTest::TearDown();
  }
};

TEST_F(WorkerTest, LaneCountIsTheMachinesAndStaysInRange) {
  EXPECT_EQ(make_worker(0, 1).lanes(), velquor_batch_lanes());
  EXPECT_EQ(make_worker(0, 1, openssl_random, WorkerHooks{.lanes = 0}).lanes(), 1u);
  EXPECT_EQ(make_worker(0, 1, openssl_random, WorkerHooks{.lanes = 3}).lanes(), 3u);
  EXPECT_EQ(make_worker(0, 1, openssl_random, WorkerHooks{.lanes = 100}).lanes(), VELQUOR_MAX_LANES);
  EXPECT_FALSE(make_worker(0, 1, openssl_random, WorkerHooks{.hash_batch = velquor_hash_payload_batch}).compiled())
      << "a worker with a hash of its own runs that";
}

TEST_F(BatchTest, TriesTheNoncesOfTheOneAtATimeLoopInItsOrder) {
  // Worker 2 of 5 over two works, with a stretch across the end of the nonce
  // range on the first: every batch size must hand the hash the same texts,
  // in the same order, as one attempt after another.
  const uint64_t r1 = 0x0123456789abcdefull;
  const uint64_t r2 = 0xfedcba9876543210ull;
  const int32_t count = 5;
  const Work first = sample_work(1234);
  const Work second = sample_work(1300, 2);
  for (uint32_t lanes : {1u, 3u, 4u, 8u}) {
    SCOPED_TRACE(testing::Message() << lanes << " lanes");
    recorder = Recorder{};
    fresh_state();
    FixedRandom random{{r1, r2}};
    Worker worker = make_worker(2, count, random.source(), recording_hooks(lanes));

    std::vector<std::string> expected;
    auto expect_run = [&](const Work& work, uint64_t from, int attempts) {
      for (int i = 0; i < attempts; ++i) {
        expected.push_back(canonical_json::serialize(payload_for(work, from + uint64_t(i) * uint64_t(count))));
      }
    };

    publish(first);
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    expect_run(first, (r1 >> 1) + 2, 2 * int(lanes));
    // Two batches that cross 2^64: 2^64 - 3 + 5 is 2.
    const uint64_t near_end = UINT64_MAX - 2;
    worker.set_nonce(near_end);
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    expect_run(first, near_end, 2 * int(lanes));

    publish(second);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    expect_run(second, (r2 >> 1) + 2, 3 * int(lanes));

    EXPECT_EQ(recorder.payloads, expected);
    EXPECT_EQ(recorder.batch_sizes, std::vector<uint32_t>(7, lanes));
    EXPECT_EQ(random.calls, 2) << "one start per work";
    EXPECT_EQ(nonce_in(recorder.payloads[3 * lanes]), near_end + 5u * lanes * 1u) << "wrapped modulo 2^64";
    EXPECT_EQ(worker.pending_attempts(), int32_t(7 * lanes));
  }
}

TEST_F(BatchTest, EveryHitIsSubmittedWithItsOwnLanesNonceAndHashInNonceOrder) {
  const uint64_t r = 0x5555aaaa5555aaaaull;
  const int32_t count = 3;
  const uint64_t start = (r >> 1) + 1;
  auto nonce_at = [&](uint64_t attempt) { return start + attempt * uint64_t(count); };
  struct Case {
    uint32_t lanes;
    std::vector<uint64_t> hit_attempts;  // attempt numbers on the work, from 0
  };
  const Case cases[] = {
      {8, {5}},              // one lane, not the first
      {8, {0, 3, 7}},        // several lanes of one batch, first and last among them
      {4, {1, 2, 3, 6}},     // hits in two batches
      {3, {2, 4}},           // an odd lane count
      {1, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes");
    recorder = Recorder{};
    fresh_state();
    for (uint64_t a : c.hit_attempts) recorder.hit_nonces.push_back(nonce_at(a));
    FixedRandom random{{r}};
    Worker worker = make_worker(1, count, random.source(), recording_hooks(c.lanes));
    Work work = sample_work(1234);
    work.target = kFakeTarget;
    publish(work);
    const int batches = int((8 + c.lanes - 1) / c.lanes);  // the first 8 attempts or more
    for (int i = 0; i < batches; ++i) ASSERT_EQ(worker.pass(), Worker::Pass::Mined);

    ASSERT_EQ(recorder.submissions.size(), c.hit_attempts.size());
    for (size_t i = 0; i < c.hit_attempts.size(); ++i) {
      const uint64_t nonce = nonce_at(c.hit_attempts[i]);
      EXPECT_EQ(recorder.submissions[i].nonce, nonce) << "hit " << i;
      EXPECT_EQ(recorder.submissions[i].hash, fake_hash(nonce)) << "hit " << i;
      EXPECT_EQ(recorder.submissions[i].work_index, 1234);
    }
  }
}

TEST_F(BatchTest, NewWorkDuringASubmissionLetsTheBatchsOtherHitsGoWithTheirWork) {
  // Lanes 1, 4 and 6 of the first batch hit; the work changes while lane 1's
  // hit is on its way. Lanes 4 and 6 were found on the first work and go
  // with it; the next batch is on the new work from its own start.
  const uint64_t r1 = 0x1000, r2 = 0x90000;
  const uint64_t start1 = (r1 >> 1), start2 = (r2 >> 1);
  FixedRandom random{{r1, r2}};
  Worker worker = make_worker(0, 2, random.source(), recording_hooks(8));
  for (uint64_t lane : {1, 4, 6}) recorder.hit_nonces.push_back(start1 + 2 * lane);
  recorder.hit_nonces.push_back(start2);  // lane 0 of the new work
  Work first = sample_work(500);
  first.target = kFakeTarget;
  Work second = sample_work(501);
  second.target = kFakeTarget;
  publish(first);
  recorder.on_submit = [&] {
    if (recorder.submissions.size() == 1) publish(second);
  };

  ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  ASSERT_EQ(recorder.submissions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.submissions[i].work_index, 500);
    EXPECT_EQ(recorder.submissions[i].hash, fake_hash(recorder.submissions[i].nonce));
  }
  EXPECT_EQ(recorder.submissions[1].nonce, start1 + 8);
  EXPECT_EQ(recorder.submissions[2].nonce, start1 + 12);
  EXPECT_EQ(worker.published()->work.index, 500) << "the batch finishes on its own work";

  ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  EXPECT_EQ(worker.published()->work.index, 501);
  ASSERT_EQ(recorder.submissions.size(), 4u);
  EXPECT_EQ(recorder.submissions[3].nonce, start2);
  EXPECT_EQ(recorder.submissions[3].work_index, 501);
  EXPECT_EQ(nonce_in(recorder.payloads[8]), start2);
}

TEST_F(WorkerTest, FlushAddsExactlyTwentyThousandAtOnceForAnyLaneCount) {
  for (uint32_t lanes : {4u, 8u, 3u, 7u}) {
    SCOPED_TRACE(testing::Message() << lanes << " lanes");
    fresh_state();
    FixedRandom random{{77}};
    Worker worker = make_worker(0, 1, random.source(), WorkerHooks{.lanes = lanes});
    worker.set_up(published(sample_work(1234)));
    const int32_t step = int32_t(lanes);
    const int32_t before = (ATTEMPT_FLUSH_THRESHOLD - 1) / step;  // batches that stay below 20,000
    for (int32_t i = 0; i < before; ++i) worker.count_batch();
    EXPECT_EQ(S().total_attempts.load(), 0u) << "nothing is added before 20,000 attempts";
    EXPECT_EQ(worker.pending_attempts(), before * step);

    worker.count_batch();  // reaches or passes the 20,000th attempt
    EXPECT_EQ(S().total_attempts.load(), 20000u) << "the 20,000th attempt adds 20,000 at once";
    EXPECT_EQ(worker.pending_attempts(), (before + 1) * step - ATTEMPT_FLUSH_THRESHOLD) << "the rest is kept";

    // Over many more batches every addition is 20,000 and none is lost.
    int64_t batches = before + 1;
    for (; batches < 20 * (ATTEMPT_FLUSH_THRESHOLD / step); ++batches) {
      const uint64_t was = S().total_attempts.load();
      worker.count_batch();
      const uint64_t now = S().total_attempts.load();
      ASSERT_TRUE(now == was || now == was + 20000u) << now - was;
    }
    EXPECT_EQ(S().total_attempts.load() + uint64_t(worker.pending_attempts()), uint64_t(batches) * lanes);
    EXPECT_LT(worker.pending_attempts(), ATTEMPT_FLUSH_THRESHOLD);
  }
}

TEST_F(WorkerTest, StridesByThreadCountAndKeepsTheCountAcrossNewWork) {
  const uint64_t r = 0xfedcba9876543210ull;
  FixedRandom random0{{r}};
  FixedRandom random3{{r, r + 2}};
  Worker w0 = make_worker(0, 4, random0.source(), WorkerHooks{.lanes = 4});
  Worker w3 = make_worker(3, 4, random3.source(), WorkerHooks{.lanes = 4});
  w0.set_up(published(sample_work(1234)));
  w3.set_up(published(sample_work(1234)));
  EXPECT_EQ(w0.nonce(), r >> 1);
  EXPECT_EQ(w3.nonce(), (r >> 1) + 3);
  w0.count_batch();
  EXPECT_EQ(w0.nonce(), (r >> 1) + 16) << "a batch of 4 lanes moves on by 4 strides";

  // New work draws a new start but keeps the attempts not yet added.
  w3.count_batch();
  w3.set_up(published(sample_work(1235)));
  EXPECT_EQ(random3.calls, 2);
  EXPECT_EQ(w3.nonce(), ((r + 2) >> 1) + 3);
  EXPECT_EQ(w3.pending_attempts(), 4);
  // Both works fall in the same ROM epoch: the ROM was built once.
  EXPECT_EQ(S().rom_cache.keys().size(), 1u);
  EXPECT_EQ(w0.rom().get(), w3.rom().get());
}

TEST_F(WorkerTest, BatchHashesEachLanesCanonicalPayloadAgainstTheWorksRom) {
  // The whole batch path with the real hash against an independent
  // computation: the ROM from the SHA-256 digest of the seed text, each lane's
  // payload text with its nonce, the first 32 bytes of velquor_hash_payload.
  std::vector<uint8_t> rom(ROM_SIZE);
  unsigned char digest[32];
  const std::string seed = "testnet:velquor-rom:27:2";
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  velquor_build_rom(digest, 32, rom.data(), ROM_SIZE);
  const Work work = sample_work(1234, 2);
  auto expected_hash = [&](uint64_t nonce) {
    const std::string text = canonical_json::serialize(payload_for(work, nonce));
    uint8_t out[64];
    velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         rom.data(), ROM_SIZE, out);
    std::array<unsigned char, 32> hash;
    std::memcpy(hash.data(), out, 32);
    return hash;
  };

  for (uint32_t lanes : {velquor_batch_lanes(), 3u}) {
    SCOPED_TRACE(testing::Message() << lanes << " lanes");
    FixedRandom random{{0x0123456789abcdefull}};
    Worker worker = make_worker(1, 2, random.source(), WorkerHooks{.lanes = lanes});
    worker.set_up(published(work));
    ASSERT_EQ(worker.rom()->size(), rom.size());
    ASSERT_EQ(0, std::memcmp(worker.rom()->data(), rom.data(), rom.size()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(worker.rom()->data()) % 64, 0u) << "each ROM line is one cache line";
    EXPECT_EQ(worker.compiled(), velquor_code_size() > 0) << "the miner's workers run the compiled machine";
    const uint64_t start = worker.nonce();
    for (uint32_t batch = 0; batch < 2; ++batch) {
      EXPECT_EQ(worker.hash_batch(), 0u) << "a target of 0 never hits";
      for (uint32_t k = 0; k < lanes; ++k) {
        const uint64_t nonce = start + 2u * (batch * lanes + k);
        EXPECT_EQ(worker.lane_nonce(k), nonce);
        std::array<unsigned char, 32> hash;
        std::memcpy(hash.data(), worker.lane_hash(k), 32);
        EXPECT_EQ(hash, expected_hash(nonce)) << "batch " << batch << " lane " << k;
      }
      worker.count_batch();
    }
  }
}

TEST_F(BatchTest, RealHashHitsAreSubmittedFromTheirOwnLanes) {
  // With the real batch hash: a target just above the smallest hash of a
  // batch makes exactly that lane hit, one just above the second smallest
  // makes those two hit, in lane order.
  const uint32_t lanes = velquor_batch_lanes();
  const uint64_t r = 0x00c0ffee00c0ffeeull;
  Work work = sample_work(1234, 2);
  FixedRandom probe_random{{r}};
  Worker probe = make_worker(0, 1, probe_random.source());
  probe.set_up(published(work));
  const uint64_t start = probe.nonce();
  std::vector<std::array<unsigned char, 32>> hashes(lanes);
  for (uint32_t k = 0; k < lanes; ++k) {
    const std::string text = canonical_json::serialize(payload_for(work, start + k));
    uint8_t out[64];
    velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         probe.rom()->data(), ROM_SIZE, out);
    std::memcpy(hashes[k].data(), out, 32);
  }
  std::vector<uint32_t> by_size(lanes);
  for (uint32_t k = 0; k < lanes; ++k) by_size[k] = k;
  std::sort(by_size.begin(), by_size.end(), [&](uint32_t a, uint32_t b) { return hashes[a] < hashes[b]; });
  auto limbs_above = [&](uint32_t lane) {  // the lane's hash + 1 as a target
    Limbs v{};
    for (int limb = 0; limb < 4; ++limb) {
      for (int i = 0; i < 8; ++i) v[limb] = (v[limb] << 8) | hashes[lane][(3 - limb) * 8 + i];
    }
    for (auto& limb : v) {
      if (++limb != 0) break;
    }
    return v;
  };

  for (size_t hitting = 1; hitting <= 2; ++hitting) {
    SCOPED_TRACE(testing::Message() << hitting << " hitting lanes");
    recorder = Recorder{};
    work.target = limbs_above(by_size[hitting - 1]);
    publish(work);
    FixedRandom random{{r}};
    Worker worker = make_worker(0, 1, random.source(), WorkerHooks{.lanes = lanes});
    ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
    std::vector<uint32_t> hit_lanes(by_size.begin(), by_size.begin() + static_cast<long>(hitting));
    std::sort(hit_lanes.begin(), hit_lanes.end());
    ASSERT_EQ(recorder.submissions.size(), hitting);
    for (size_t i = 0; i < hitting; ++i) {
      EXPECT_EQ(recorder.submissions[i].nonce, start + hit_lanes[i]);
      EXPECT_EQ(recorder.submissions[i].hash, hashes[hit_lanes[i]]);
    }
  }
}

}  // namespace

namespace {

// A slow machine's attempts reach the shared counter by time, long before
// 20,000 of them add up, so the rate is right at any speed; and a pause
// stops the hashing at once, its attempts counted.
TEST_F(BatchTest, AttemptsAreAddedAfterASecondAndWhenPaused) {
  FixedRandom random{{5}};
  Worker worker = make_worker(1, 2, random.source(), recording_hooks(4));
  publish(sample_work(1234));
  ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  EXPECT_EQ(S().total_attempts.load(), 0u) << "well under a second of hashing";
  EXPECT_EQ(worker.pending_attempts(), 4);

  std::this_thread::sleep_for(ATTEMPT_FLUSH_INTERVAL + std::chrono::milliseconds(50));
  ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  EXPECT_EQ(S().total_attempts.load(), 8u) << "a second has passed: everything is added";
  EXPECT_EQ(S().thread_attempts[1].load(), 8u);
  EXPECT_EQ(worker.pending_attempts(), 0);

  ASSERT_EQ(worker.pass(), Worker::Pass::Mined);
  const size_t hashed = recorder.payloads.size();
  for (uint32_t reason : {PAUSE_NO_WORK, PAUSE_BY_USER, PAUSE_ON_BATTERY, PAUSE_USER_ACTIVE}) {
    S().pause = reason;
    EXPECT_EQ(worker.pass(), Worker::Pass::Paused);
    EXPECT_EQ(recorder.payloads.size(), hashed) << "nothing hashed while paused";
    EXPECT_EQ(S().total_attempts.load(), 12u) << "the attempts so far are counted at the pause";
  }
  S().pause = 0;
  EXPECT_EQ(worker.pass(), Worker::Pass::Mined);
  EXPECT_EQ(recorder.payloads.size(), hashed + 4);
  S().running = false;
  EXPECT_EQ(worker.pass(), Worker::Pass::Stopped);
  EXPECT_EQ(S().total_attempts.load(), 16u) << "a stop counts what is left";
}

}  // namespace

namespace {

// Workers share one published work: none holds a copy of its strings.
TEST_F(WorkerTest, WorkersHoldThePublishedWorkItselfAndTheirSharesCarryIt) {
  Work work = sample_work(1234);
  work.target = kFakeTarget;
  publish(work);
  recorder = Recorder{};
  recorder.hit_nonces = {(uint64_t{9} >> 1)};
  FixedRandom random{{9}};
  Worker a = make_worker(0, 2, random.source(), recording_hooks(1));
  Worker b = make_worker(1, 2, random.source(), recording_hooks(1));
  ASSERT_EQ(a.pass(), Worker::Pass::Mined);
  ASSERT_EQ(b.pass(), Worker::Pass::Mined);
  EXPECT_EQ(a.published().get(), S().work.current().get());
  EXPECT_EQ(b.published().get(), S().work.current().get());
  ASSERT_EQ(recorder.submissions.size(), 1u);
  EXPECT_EQ(recorder.submissions[0].work_index, 1234);
  recorder = Recorder{};
}

// A payload whose text is mostly a node's long strings: its BLAKE2b pass
// dominates each attempt, so it is hashed one lane at a time and each worker
// holds one text of it, not one a lane.
TEST_F(BatchTest, ALongPayloadIsHashedOneLaneAtATime) {
  Work work = sample_work(1234);
  work.hit_hash = std::string(LARGE_PAYLOAD_BYTES, 'a');
  FixedRandom random{{0x40}};
  Worker worker = make_worker(0, 3, random.source(), recording_hooks(8));
  worker.set_up(published(work));
  EXPECT_EQ(worker.batch_lanes(), 1u);
  const uint64_t start = worker.nonce();
  for (int i = 0; i < 3; ++i) {
    worker.hash_batch();
    worker.count_batch();
  }
  ASSERT_EQ(recorder.batch_sizes, (std::vector<uint32_t>{1, 1, 1}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.payloads[static_cast<size_t>(i)],
              canonical_json::serialize(payload_for(work, start + 3u * static_cast<uint64_t>(i))));
  }
  EXPECT_EQ(worker.pending_attempts(), 3);

  // Ordinary work again: every lane.
  worker.set_up(published(sample_work(1235)));
  EXPECT_EQ(worker.batch_lanes(), 8u);
}

// A worker that cannot go on (here: no memory for the ROM) ends the run with
// a message that names the thread and the cause, instead of the process.
TEST(WorkerThreadTest, AFailureEndsTheRunWithItsCause) {
  // The ROM's memory cannot be had (as under an address-space limit).
  MiningState state(64, [](const uint8_t*, uint32_t, uint8_t*, uint32_t) { throw std::bad_alloc(); });
  state.work.publish("https://node.example", sample_work(1234));
  std::jthread thread([&](std::stop_token stop) { worker_thread(std::move(stop), state, [](Share) {}, 3, 4); });
  thread.join();
  EXPECT_FALSE(state.running.load());
  ASSERT_TRUE(state.failure().has_value());
  EXPECT_EQ(*state.failure(), "worker thread 3 ran out of memory (a ROM needs 32 MiB, and each thread its own buffers)");
  EXPECT_TRUE(state.rom_cache.keys().empty()) << "the failed build left the cache as it was";

  // The first failure is the one told.
  state.fail("something later");
  EXPECT_EQ(*state.failure(), "worker thread 3 ran out of memory (a ROM needs 32 MiB, and each thread its own buffers)");
}

// A stop request ends a worker thread at its next batch.
TEST(WorkerThreadTest, AStopRequestEndsTheThread) {
  MiningState state(64, [](const uint8_t*, uint32_t, uint8_t* rom, uint32_t len) { std::memset(rom, 7, len); });
  state.work.publish("https://node.example", sample_work(1234));
  std::jthread thread([&](std::stop_token stop) { worker_thread(std::move(stop), state, [](Share) {}, 0, 1); });
  while (state.total_attempts.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(state.running.load()) << "a stop is no failure";
  EXPECT_FALSE(state.failure().has_value());
}

}  // namespace
