/*
 * Maps a work unit and a nonce to the hashed values; the target is not among them.
 */
#include "protocol/work_payload.h"

canonical_json::HashPayload payload_for(const Work& work, uint64_t nonce) {
  canonical_json::HashPayload payload;
  payload.index = work.index;
  payload.timestamp = work.timestamp;
  payload.hit_hash = work.hit_hash;
  payload.previous_hash = work.previous_hash;
  payload.verification_score = work.verification_score;
  payload.nonce = nonce;
  // parse_work has already put the miner's own address here when the node named none.
  payload.miner_address = work.pool_miner_address;
  payload.transfer_hash = work.transfer_hash;
  payload.difficulty = work.difficulty;
  payload.dataset_cycle = work.dataset_cycle;
  payload.classifier_version = work.classifier_version;
  return payload;
}
