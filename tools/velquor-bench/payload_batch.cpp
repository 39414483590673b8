/*
 * Supplies the fixed work unit for the benchmark and compares two ways of hashing it. The check
 * hashes the same run of nonces once in batches and once singly into two equally large buffers,
 * looks for the first output that differs, and then digests each buffer whole, so that runs can be
 * compared by one short value. A disagreement is returned as a result, whereas a failing SHA-256
 * call throws.
 */
#include "tools/velquor-bench/payload_batch.h"

#include "hash/hex.h"
#include "protocol/work_payload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

Work bench_work() {
  Work w;
  w.index = 1234;  // ROM epoch 27, as far into a chain as a small network gets in a few days
  w.timestamp = 1700000000.25;
  w.hit_hash = "5f0c1e9a7b3d2c4e6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";
  w.previous_hash = "000000a3f1c2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d";
  w.verification_score = 0.875;
  w.transfer_hash = "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9";
  w.difficulty = 18;
  w.dataset_cycle = 1;
  w.classifier_version = "cls-7";
  w.pool_miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  // Set together with the address above it; the flag is a separate member and does not follow from
  // the text.
  w.has_pool_miner_address = true;
  return w;
}

namespace {

class Sha256 {
 public:
  // If the start fails, the constructor throws and ctx_, already built, still frees the context.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  }
  void update(const uint8_t* bytes, size_t length) {
    if (EVP_DigestUpdate(ctx_.get(), bytes, length) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Ends the digest: OpenSSL needs a new init before more data, so an object serves for one sum.
  std::array<uint8_t, 32> final() {
    std::array<uint8_t, 32> digest{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n) != 1 || n != digest.size())
      throw std::runtime_error("SHA-256 failed");
    return digest;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

Agreement check_agreement(const Work& work, uint64_t first, uint32_t count, uint32_t lanes, const uint8_t* rom,
                          uint32_t rom_len, const velquor_code* code, BatchHashFn batch, SingleHashFn single) {
  std::vector<uint8_t> batch_out(size_t{count} * VELQUOR_OUT_SIZE);
  std::vector<uint8_t> single_out(batch_out.size());

  PayloadBatch texts(work, lanes);
  // Relies on fill() leaving count() above 0 and at most the number asked for; otherwise the loop
  // would not end or would write past batch_out.
  for (uint32_t done = 0; done < count; done += texts.count()) {
    texts.fill(first + done, 1, count - done);
    // The offsets here and below use 64 while the buffers are sized with VELQUOR_OUT_SIZE, so the
    // two must stay equal.
    batch(texts.texts(), texts.lengths(), texts.count(), rom, rom_len, batch_out.data() + size_t{done} * 64, code);
  }
  PayloadBatch one(work, 1);
  for (uint32_t i = 0; i < count; ++i) {
    one.fill(first + i, 1, 1);
    single(one.texts()[0], one.lengths()[0], rom, rom_len, single_out.data() + size_t{i} * 64);
  }

  Agreement a;
  a.agree = true;
  for (uint32_t i = 0; i < count && a.agree; ++i) {
    if (std::memcmp(batch_out.data() + size_t{i} * 64, single_out.data() + size_t{i} * 64, 64) != 0) {
      a.agree = false;
      a.first_difference = first + i;
    }
  }
  Sha256 b, s;
  b.update(batch_out.data(), batch_out.size());
  s.update(single_out.data(), single_out.size());
  a.batch_sum = b.final();
  a.single_sum = s.final();
  return a;
}

std::string hex_of(const uint8_t* bytes, size_t length) {
  std::string text(2 * length, '0');
  velquor::write_hex(bytes, length, text.data());
  return text;
}
