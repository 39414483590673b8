/*
 * Signs a hit, builds the request body around that signature, and sorts the node's reply into a
 * verdict; no state is kept between the calls.
 */
#include "protocol/share.h"

#include "wallet/address.h"

#include <algorithm>
#include <cctype>

std::string share_signature(const Wallet& identity, const unsigned char* hash32) {
  return sign_message_b64(identity.key.get(), to_hex(hash32, 32));
}

nlohmann::json share_body(uint64_t nonce, const Wallet& identity, const std::string& signature) {
  nlohmann::json body = nlohmann::json::object();
  body["nonce"] = nonce;  // stays an unsigned number above 2^63
  body["miner_address"] = identity.address;
  body["miner_pubkey"] = identity.public_key_hex;
  body["signature"] = signature;
  return body;
}

SubmitVerdict read_submit_answer(const nlohmann::json& answer) {
  SubmitVerdict verdict;
  // A missing flag reads as false, so an empty object {} ends as Rejected with the reason
  // "unknown".
  if (answer.value("block_found", false)) {
    verdict.kind = SubmitVerdict::Kind::Block;
    return verdict;
  }
  if (answer.value("accepted", false)) {
    verdict.kind = SubmitVerdict::Kind::Accepted;
    return verdict;
  }
  verdict.kind = SubmitVerdict::Kind::Rejected;
  const auto reason = answer.find("reason");
  if (reason == answer.end()) {
    verdict.reason = "unknown";
  } else if (reason->is_string()) {
    verdict.reason = reason->get<std::string>();
  } else {
    // The reason stays empty here; the flag tells this case apart from a reason sent as an empty
    // string.
    verdict.reason_unreadable = true;
  }
  return verdict;
}

bool reason_says_stale(const std::string& reason) {
  // Only the start of a reason is looked at: a node's text can be megabytes.
  std::string lower = reason.substr(0, 200);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("stale") != std::string::npos;
}
