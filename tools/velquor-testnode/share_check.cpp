/*
 * Decides whether a submitted share solves a given piece of work by rebuilding the payload and
 * hashing it again, so no hash is taken from the submission. The cheap checks on key, address and
 * signature form come first, then the work is parsed and hashed. The signature is verified last
 * because it covers the hash that only then exists. make_share_verifier binds these steps to a ROM
 * cache that copies of the verifier share, while accept_every_share fits the same callable type
 * and skips them all.
 */
#include "tools/velquor-testnode/share_check.h"

#include "hash/velquor.h"
#include "protocol/canonical_json.h"
#include "protocol/rom_seed.h"
#include "protocol/work_payload.h"
#include "protocol/rom_cache.h"
#include "protocol/target.h"
#include "protocol/work_parse.h"
#include "wallet/address.h"

#include <openssl/evp.h>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

using nlohmann::json;

namespace testnode {

namespace {

bool hex_to_bytes(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // lower-case only, as the miner writes it
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first character is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// One 88-character Base64 line holding a 64-byte signature.
bool decode_signature(const std::string& text, unsigned char (&signature)[64]) {
  if (text.size() != 88 || text.compare(86, 2, "==") != 0) return false;
  // 88 characters are 22 groups of four, and EVP_DecodeBlock writes three bytes for each, counting
  // the padding as zero bytes. Success is therefore 66, and the last two bytes are dropped.
  unsigned char decoded[66];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 88) != 66) return false;
  std::copy(decoded, decoded + 64, signature);
  return true;
}

bool signature_verifies(const std::vector<unsigned char>& public_key, const unsigned char (&signature)[64],
                        const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument has to be null and the message must go
  // through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, sizeof signature,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Verdict rejected(const char* reason) {
  Verdict v;
  v.reason = reason;
  return v;
}

Verdict check(RomCache& roms, const json& work_answer, const json& submission) {
  // at() and the typed reads throw on a missing or mistyped member. submit_answer tests the form
  // of the submission before it calls the verifier.
  const std::string& address = submission.at("miner_address").get_ref<const std::string&>();
  const std::string& pubkey_hex = submission.at("miner_pubkey").get_ref<const std::string&>();
  const uint64_t nonce = submission.at("nonce").get<uint64_t>();

  std::vector<unsigned char> public_key;
  if (!hex_to_bytes(pubkey_hex, public_key) || public_key.size() != 32) {
    return rejected("miner_pubkey is not 32 bytes of hex");
  }
  if (derive_address(public_key.data()) != address) return rejected("miner_address does not match miner_pubkey");
  unsigned char signature[64];
  if (!decode_signature(submission.at("signature").get<std::string>(), signature)) {
    return rejected("signature is not 64 bytes of Base64");
  }

  Work work;
  try {
    if (!parse_work(work_answer, work, address)) return rejected("no work handed out");
  } catch (const std::exception&) {
    return rejected("the work handed out cannot be read");
  }
  const canonical_json::HashPayload payload = payload_for(work, nonce);
  const std::string text = canonical_json::serialize(payload);

  // Holding the shared pointer keeps the ROM alive through the hash, even if the cache lets go of
  // it meanwhile.
  const std::shared_ptr<const Rom> rom = roms.lookup(rom_key_for(work.index, work.dataset_cycle));
  uint8_t out[VELQUOR_OUT_SIZE];
  velquor_hash_payload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                       rom->data(), VELQUOR_ROM_SIZE, out);
  if (!hash_below_target(out, work.target)) return rejected("hash does not meet the target");
  // This text is both the signed message and the verdict's hash, which submit_answer may turn into
  // the next tip.
  const std::string hash_hex = to_hex(out, 32);
  if (!signature_verifies(public_key, signature, hash_hex)) return rejected("bad signature");

  Verdict v;
  v.valid = true;
  v.hash_hex = hash_hex;
  return v;
}

}  // namespace

ShareVerifier make_share_verifier() {
  // The miner's own cache: the last few ROMs, each built once while kept.
  auto roms = std::make_shared<RomCache>();
  return [roms](const json& work_answer, const json& submission) { return check(*roms, work_answer, submission); };
}

// Leaves hash_hex unset; with an empty hash, advance_locked derives the next tip from the index.
Verdict accept_every_share(const nlohmann::json&, const nlohmann::json&) {
  Verdict verdict;
  verdict.valid = true;
  return verdict;
}

}  // namespace testnode
