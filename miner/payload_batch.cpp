/*
 * Serializes one work payload under a run of nonces and keeps text pointers, lengths and nonces in
 * parallel arrays, valid until the next fill.
 */
#include "miner/payload_batch.h"

#include "miner/work_payload.h"

#include <algorithm>

PayloadBatch::PayloadBatch(const Work& work, uint32_t lanes)
    : payload_(payload_for(work, 0)), lanes_(std::clamp<uint32_t>(lanes, 1, VELQUOR_MAX_LANES)) {}

void PayloadBatch::reset(const Work& work) {
  payload_ = payload_for(work, 0);
  count_ = 0;
}

void PayloadBatch::fill(uint64_t first, uint64_t stride, uint32_t count) {
  count_ = std::min(count, lanes_);
  for (uint32_t k = 0; k < count_; ++k) {
    // With first 10, stride 4 and count 3 the nonces are 10, 14 and 18.
    nonces_[k] = first + k * stride;  // modulo 2^64
    payload_.nonce = nonces_[k];
    canonical_json::serialize_into(text_[k], payload_);  // reuses the buffer's capacity
    // Taken after serializing: a grown buffer moves.
    texts_[k] = reinterpret_cast<const uint8_t*>(text_[k].data());
    lengths_[k] = static_cast<uint32_t>(text_[k].size());
  }
}
