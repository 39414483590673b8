// velquor-testnode as a share verifier: real shares made here (payload, ROM,
// hash, Ed25519 signature) are posted through the transport and judged.
#include "hash/velquor.h"
#include "protocol/canonical_json.h"
#include "protocol/rom_seed.h"
#include "net/http.h"
#include "net/node.h"
#include "wallet/address.h"

#include "tests/support/certificates.h"
#include "tests/support/test_node.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

using nlohmann::json;
using test_support::TestNode;
using test_support::test_pki;

namespace {

// Each test starts its own node, fetches work over HTTPS, searches for nonces in this process with
// the work's fields and ROM, and posts the signed results back. Verdicts are compared as whole
// JSON answers, then the node's counters and tip are read to see what it recorded. The fixture
// supplies the key and the node; Miner keeps a copy of one Work and stays tied to it. Control
// requests that shape the work must therefore come before fetch(), and a new block needs a new
// fetch and a new Miner.
const std::string POOL = "VELffeeddccbbaa99887766554433221100ffeeddcc";

// The constructor body derives both strings from pkey, which its default member initialiser has
// already filled by then.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free};
  std::string pubkey_hex;
  std::string address;
  Key() {
    unsigned char raw[32];
    size_t len = sizeof raw;
    // OpenSSL reads len as the buffer size and writes back the key length; an Ed25519 public key
    // takes exactly 32 bytes.
    EVP_PKEY_get_raw_public_key(pkey.get(), raw, &len);
    pubkey_hex = to_hex(raw, 32);
    address = derive_address(raw);
  }
};

// Compares the first 32 bytes of the hash, read as a big-endian number, with a target whose limb 0
// is the least significant. For the target 2^255, which is {0, 0, 0, 2^63}, a hash starting with
// 7f is below and one starting with 80 is not.
bool below(const uint8_t* hash, const std::array<uint64_t, 4>& target) {
  for (int limb = 3; limb >= 0; --limb) {
    uint64_t h = 0;
    // Limb 3 comes from bytes 0 to 7 and limb 0 from bytes 24 to 31.
    for (int i = 0; i < 8; ++i) h = (h << 8) | hash[(3 - limb) * 8 + i];
    // The most significant limb that differs decides; lower limbs matter only while the higher
    // ones are equal.
    if (h != target[limb]) return h < target[limb];
  }
  // A hash equal to the target is not a hit.
  return false;
}

// Mines as the miner does: the payload pays `payee`, hashed with the work's ROM.
class Miner {
 public:
  // The ROM depends on the index and dataset cycle alone, so one build serves each nonce and payee
  // tried on this work.
  explicit Miner(const Work& work) : work_(work), rom_(VELQUOR_ROM_SIZE) {
    const auto digest = rom_seed_digest(rom_seed_text(work.index, work.dataset_cycle));
    velquor_build_rom(digest.data(), 32, rom_.data(), VELQUOR_ROM_SIZE);
  }
  // Only the nonce and the payee vary between calls. The other payload fields come straight from
  // the work, because a single differing field would give another hash than the node's.
  std::string hash_hex(uint64_t nonce, const std::string& payee, bool* hit) const {
    canonical_json::HashPayload p;
    p.index = work_.index;
    p.timestamp = work_.timestamp;
    p.hit_hash = work_.hit_hash;
    p.previous_hash = work_.previous_hash;
    p.verification_score = work_.verification_score;
    p.nonce = nonce;
    p.miner_address = payee;
    p.transfer_hash = work_.transfer_hash;
    p.difficulty = work_.difficulty;
    p.dataset_cycle = work_.dataset_cycle;
    p.classifier_version = work_.classifier_version;
    const std::string text = canonical_json::serialize(p);
    // The hash function gets a 64-byte buffer, but the target check and the signed hex text use
    // just its first 32 bytes.
    uint8_t out[64];
    velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         rom_.data(), VELQUOR_ROM_SIZE, out);
    *hit = below(out, work_.target);
    return to_hex(out, 32);
  }
  // The first nonce from `start` on whose hit flag is `want_hit`.
  uint64_t find(uint64_t start, const std::string& payee, bool want_hit, std::string& hex) const {
    // There is no upper bound on the search. With the fixture's target of 2^255 about half of all
    // hashes hit, so either flag turns up after a few nonces.
    for (uint64_t n = start;; ++n) {
      bool hit = false;
      hex = hash_hex(n, payee, &hit);
      // hex is overwritten on each try, so on return it belongs to the returned nonce.
      if (hit == want_hit) return n;
    }
  }

 private:
  Work work_;
  std::vector<uint8_t> rom_;
};

class ShareVerifyTest : public testing::Test {
 protected:
  // The easy target keeps mining short, and a new node per test means counters and control
  // settings do not carry over.
  void SetUp() override {
    node_ = std::make_unique<TestNode>(
        std::vector<std::string>{"--target", "2^255", "--index", "1234", "--dataset-cycle", "2"},
        &test_pki().trusted_server());
  }
  Work fetch() {
    Work w;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed fetch is recorded
    // and the test carries on.
    EXPECT_TRUE(fetch_work(node_->https_url(), w, key_.address));
    return w;
  }
  json submit(uint64_t nonce, const std::string& address, const std::string& pubkey, const std::string& signature) {
    return http_post_json(node_->https_url() + "/submit_work",
                          {{"nonce", nonce}, {"miner_address", address}, {"miner_pubkey", pubkey},
                           {"signature", signature}},
                          5);
  }
  // What gets signed is the hex text of the hash, neither its raw bytes nor the nonce.
  json submit_signed(uint64_t nonce, const std::string& hex) {
    return submit(nonce, key_.address, key_.pubkey_hex, sign_message_b64(key_.pkey.get(), hex));
  }

  Key key_;
  std::unique_ptr<TestNode> node_;
};

TEST_F(ShareVerifyTest, AcceptsValidSharesAndRejectsEveryKindOfBadOne) {
  const Work work = fetch();
  const Miner miner(work);
  std::string hit_hex, miss_hex;
  // The search starts at 2^63, one past the largest signed 64-bit integer, so an accepted share
  // also shows that large nonces survive the JSON trip unsigned.
  const uint64_t hit = miner.find(1ull << 63, key_.address, true, hit_hex);
  const uint64_t miss = miner.find(1ull << 63, key_.address, false, miss_hex);

  EXPECT_EQ(submit_signed(hit, hit_hex), (json{{"accepted", true}}));

  const Key other;
  struct Case {
    const char* name;
    json body;
    std::string reason;
  };
  const std::string good_sig = sign_message_b64(key_.pkey.get(), hit_hex);
  // Each body breaks one thing, so the expected reason points at one check. The miss is signed
  // over its own hash, leaving the target as its only fault. Dropping two hex digits leaves a
  // 31-byte key, and 88 stars have the length of 64 bytes in Base64 but lie outside its alphabet.
  const Case cases[] = {
      {"hash above target", {{"nonce", miss}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex},
                             {"signature", sign_message_b64(key_.pkey.get(), miss_hex)}},
       "hash does not meet the target"},
      {"signature over other text", {{"nonce", hit}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex},
                                     {"signature", sign_message_b64(key_.pkey.get(), miss_hex)}},
       "bad signature"},
      {"signature by another key", {{"nonce", hit}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex},
                                    {"signature", sign_message_b64(other.pkey.get(), hit_hex)}},
       "bad signature"},
      {"address of another key", {{"nonce", hit}, {"miner_address", other.address}, {"miner_pubkey", key_.pubkey_hex},
                                  {"signature", good_sig}},
       "miner_address does not match miner_pubkey"},
      {"short key", {{"nonce", hit}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex.substr(2)},
                     {"signature", good_sig}},
       "miner_pubkey is not 32 bytes of hex"},
      {"signature not Base64", {{"nonce", hit}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex},
                                {"signature", std::string(88, '*')}},
       "signature is not 64 bytes of Base64"},
      {"nonce as text", {{"nonce", std::to_string(hit)}, {"miner_address", key_.address},
                         {"miner_pubkey", key_.pubkey_hex}, {"signature", good_sig}},
       "malformed submission"},
      {"no signature", {{"nonce", hit}, {"miner_address", key_.address}, {"miner_pubkey", key_.pubkey_hex}},
       "malformed submission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies are posted directly because submit() cannot leave out a member or send the nonce
    // as text.
    EXPECT_EQ(http_post_json(node_->https_url() + "/submit_work", c.body, 5),
              (json{{"accepted", false}, {"reason", c.reason}}));
  }
  const json stats = node_->stats();
  EXPECT_EQ(stats.at("valid"), 1);
  // Malformed submissions count as invalid too, just like well-formed ones that fail a check.
  EXPECT_EQ(stats.at("invalid"), std::size(cases));
  EXPECT_EQ(stats.at("last_submit").at("miner_address"), key_.address);
}

TEST_F(ShareVerifyTest, PoolWorkIsHashedWithThePoolAddress) {
  // The pool address has to be set before the fetch, or the work would not name it.
  node_->control({{"pool_address", POOL}});
  const Work work = fetch();
  ASSERT_TRUE(work.has_pool_miner_address);
  const Miner miner(work);
  std::string hex;
  const uint64_t pool_hit = miner.find(7, POOL, true, hex);
  // The submission carries the miner's own address; the payload paid the pool.
  EXPECT_EQ(submit_signed(pool_hit, hex), (json{{"accepted", true}}));

  // A payload built around the miner's own address is not this work's.
  const uint64_t own_hit = miner.find(7, key_.address, true, hex);
  // The node hashes this nonce with the pool as payee and gets another hash. That hash may or may
  // not meet the target, so only the refusal is checked, not its reason.
  EXPECT_EQ(submit_signed(own_hit, hex).at("accepted"), false);
}

TEST_F(ShareVerifyTest, EveryNthValidShareClosesABlockAndWorkFollows) {
  node_->control({{"block_every", 2}});
  const Work first = fetch();
  const Miner miner(first);
  std::string hex1, hex2;
  const uint64_t a = miner.find(100, key_.address, true, hex1);
  // Starting at a + 1 keeps the two shares' nonces distinct.
  const uint64_t b = miner.find(a + 1, key_.address, true, hex2);
  EXPECT_EQ(submit_signed(a, hex1), (json{{"accepted", true}}));
  EXPECT_EQ(submit_signed(b, hex2), (json{{"accepted", true}, {"block_found", true}}));

  const json status = http_get_json(node_->https_url() + "/status", 5);
  EXPECT_EQ(status.at("tip_hash"), hex2);  // the closing share's hash is the new tip
  const Work next = fetch();
  EXPECT_EQ(next.index, first.index + 1);
  EXPECT_EQ(next.previous_hash, hex2);

  // A share of the old work is now stale.
  std::string hex3;
  // The old Miner still hashes with the first work's index and previous hash, which the node has
  // moved past.
  const uint64_t c = miner.find(b + 1, key_.address, true, hex3);
  EXPECT_EQ(submit_signed(c, hex3), (json{{"accepted", false}, {"reason", "stale work"}}));
  const json stats = node_->stats();
  EXPECT_EQ(stats.at("valid"), 2);
  EXPECT_EQ(stats.at("blocks"), 1);
  // A stale share has its own counter and leaves the invalid one at zero.
  EXPECT_EQ(stats.at("stale"), 1);
  EXPECT_EQ(stats.at("invalid"), 0);
}

TEST_F(ShareVerifyTest, RejectAllDropAndDelay) {
  const Work work = fetch();
  const Miner miner(work);
  std::string hex;
  // One good share is used for the refusal and the drop, so those outcomes come from the node's
  // settings and not from the share.
  const uint64_t n = miner.find(5, key_.address, true, hex);

  node_->control({{"reject_all", true}});
  EXPECT_EQ(submit_signed(n, hex), (json{{"accepted", false}, {"reason", "node is rejecting every share"}}));
  node_->control({{"reject_all", false}, {"faults", {{"/submit_work", "drop"}}}});
  EXPECT_THROW(submit_signed(n, hex), std::runtime_error);
  // The 1500 ms delay outlasts the one-second timeout of the next post, which therefore throws
  // before any verdict arrives.
  node_->control({{"faults", {{"/submit_work", {{"mode", "none"}, {"delay_ms", 1500}}}}}});
  EXPECT_THROW(http_post_json(node_->https_url() + "/submit_work", {{"nonce", n}}, 1), std::runtime_error);
  const json stats = node_->stats();
  // Only the reject_all answer counts as refused, and the dropped share did not count as valid
  // although it was good.
  EXPECT_EQ(stats.at("refused"), 1);
  EXPECT_EQ(stats.at("valid"), 0);
}

}  // namespace
