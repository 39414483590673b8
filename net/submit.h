// Share submission: a hit goes to the current node's "/submit_work" and the
// node's verdict updates the shared counters and the console.
#pragma once

#include "net/work.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Signs the hash's 64-character hex text with the wallet key, posts the share
// to g_node + "/submit_work" (5 s) and applies the answer. Transport and answer
// errors are reported as "submit failed" and swallowed; signing errors are not.
// `work` is the worker's own copy; only its index is used (closed-block line).
void submit_share(uint64_t nonce, const unsigned char* hash32, const Work& work);

// The request body: nonce (an unsigned JSON number), miner_address,
// miner_pubkey and signature.
nlohmann::json submit_body(uint64_t nonce, const std::string& signature);

// The answer half, without the network: counts a closed block, an accepted
// share or a rejection, prints the block and rejection lines, and returns the
// verdict as the node's record gives it ("block found", "accepted" or
// "rejected: " and the reason, printable). Throws the JSON library's error for
// an answer that is not an object or has a member of the wrong type (a
// rejection is counted before "reason" is read).
std::string apply_submit_response(const nlohmann::json& response, const Work& work);
