// The share message: what a miner posts to a node's "/submit_work" for a
// hit, and how the node's answer reads.
#pragma once

#include "wallet/wallet.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// The signature of a hit: the wallet key's Ed25519 signature over the hash's
// 64-character lower-case hex text (the text, not the raw bytes), Base64.
std::string share_signature(const Wallet& identity, const unsigned char* hash32);

// The request body: nonce (an unsigned JSON number, also above 2^63),
// miner_address, miner_pubkey and signature. The address is always the
// miner's own, also when the work pays a pool.
nlohmann::json share_body(uint64_t nonce, const Wallet& identity, const std::string& signature);

// The node's verdict on one share.
struct SubmitVerdict {
  enum class Kind { Block, Accepted, Rejected };
  Kind kind = Kind::Rejected;
  // A rejection's reason as the node wrote it ("unknown" when it gave none).
  std::string reason;
  // A rejection whose "reason" is not a string: it counts as a rejection, and
  // the answer is reported as not understood.
  bool reason_unreadable = false;
};

// "block_found" true is a closed block (whatever "accepted" says), else
// "accepted" true an accepted share, else a rejection. Throws the JSON
// library's error for an answer that is not an object or a "block_found" or
// "accepted" that is not a boolean.
SubmitVerdict read_submit_answer(const nlohmann::json& answer);

// True when a rejection's reason says the share's work is stale (any letter
// case): the node has moved on to new work.
bool reason_says_stale(const std::string& reason);
