#include "protocol/payload_batch.h"

#include "protocol/work_payload.h"

#include <algorithm>
#include <charconv>

PayloadBatch::PayloadBatch(const Work& work, uint32_t lanes)
    : lanes_(std::clamp<uint32_t>(lanes, 1, VELQUOR_MAX_LANES)) {
  reset(work);
}

void PayloadBatch::reset(const Work& work) {
  // Lane 0 is serialized whole; the others copy it when they are first used,
  // so that a batch of one lane holds one text however many lanes it has.
  spans_[0] = canonical_json::serialize_into(text_[0], payload_for(work, 0));
  nonces_[0] = 0;
  lanes_current_ = 1;
  count_ = 0;
}

void PayloadBatch::write_nonce(uint32_t lane, uint64_t nonce) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
  const size_t length = static_cast<size_t>(end - digits);
  std::string& text = text_[lane];
  canonical_json::NonceSpan& span = spans_[lane];
  if (length == span.length) {
    std::copy(digits, end, text.begin() + static_cast<std::ptrdiff_t>(span.offset));
  } else {
    text.replace(span.offset, span.length, digits, length);
    span.length = length;
  }
}

void PayloadBatch::fill(uint64_t first, uint64_t stride, uint32_t count) {
  count_ = std::min(count, lanes_);
  for (uint32_t k = 0; k < count_; ++k) {
    if (k >= lanes_current_) {
      text_[k].assign(text_[0]);  // reuses the buffer's capacity
      spans_[k] = spans_[0];
      lanes_current_ = k + 1;
    }
    nonces_[k] = first + k * stride;  // modulo 2^64
    write_nonce(k, nonces_[k]);
    // Taken after writing: a grown buffer moves.
    texts_[k] = reinterpret_cast<const uint8_t*>(text_[k].data());
    lengths_[k] = static_cast<uint32_t>(text_[k].size());
  }
}
