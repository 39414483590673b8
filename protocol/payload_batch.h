// The hashed texts of one batch of attempts: a work unit's payload with the
// nonces first, first + stride, ... The payload is serialized once per work
// unit; from then on only each lane's nonce digits are rewritten, in buffers
// kept from batch to batch, so a batch costs no allocation and no copy of
// the work's strings. The workers and velquor-bench both fill batches this
// way, so the bench hashes exactly what a worker would.
#pragma once

#include "hash/velquor.h"
#include "protocol/canonical_json.h"
#include "protocol/work.h"

#include <array>
#include <cstdint>
#include <string>

class PayloadBatch {
 public:
  // Up to `lanes` texts (clamped to 1 .. VELQUOR_MAX_LANES) of the work's payload.
  PayloadBatch(const Work& work, uint32_t lanes);

  // Takes the payload values of new work; the buffers keep their capacity.
  void reset(const Work& work);

  // Serializes the payloads of the nonces first, first + stride, ... (count
  // of them, at most the lanes), modulo 2^64.
  void fill(uint64_t first, uint64_t stride, uint32_t count);

  const uint8_t* const* texts() const { return texts_.data(); }
  const uint32_t* lengths() const { return lengths_.data(); }
  uint64_t nonce(uint32_t k) const { return nonces_[k]; }
  uint32_t count() const { return count_; }
  uint32_t lanes() const { return lanes_; }
  // Bytes of the payload text without its nonce digits.
  size_t fixed_bytes() const { return text_[0].size() - spans_[0].length; }

 private:
  void write_nonce(uint32_t lane, uint64_t nonce);

  uint32_t lanes_;
  uint32_t count_ = 0;
  // Lanes past this one still hold the text of older work (or none).
  uint32_t lanes_current_ = 0;
  std::array<std::string, VELQUOR_MAX_LANES> text_;
  std::array<canonical_json::NonceSpan, VELQUOR_MAX_LANES> spans_{};
  std::array<const uint8_t*, VELQUOR_MAX_LANES> texts_{};
  std::array<uint32_t, VELQUOR_MAX_LANES> lengths_{};
  std::array<uint64_t, VELQUOR_MAX_LANES> nonces_{};
};
