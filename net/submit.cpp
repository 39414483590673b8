/*
 * Turns a found nonce into a signed request, posts it to the node current at that moment and books
 * the verdict. The answer moves the shared counters, and its text goes into the node's record. A
 * transfer error or an answer of the wrong shape ends in one handler, which counts the share as
 * lost instead of passing the error on.
 */
#include "net/submit.h"

#include "net/console.h"
#include "net/console_text.h"
#include "net/failure_reason.h"
#include "net/http.h"
#include "net/node_state.h"
#include "net/tunables.h"
#include "wallet/address.h"

#include <cstdio>
#include <exception>
#include <mutex>

nlohmann::json submit_body(uint64_t nonce, const std::string& signature) {
  nlohmann::json body = nlohmann::json::object();
  body["nonce"] = nonce;  // stays an unsigned number above 2^63
  body["miner_address"] = g_miner_address;
  body["miner_pubkey"] = g_pubkey_hex;
  body["signature"] = signature;
  return body;
}

std::string apply_submit_response(const nlohmann::json& response, const Work& work) {
  if (response.value("block_found", false)) {
    // fetch_add returns the value before the addition, so + 1 gives a total that includes this
    // share. Returning from this branch keeps a block that is also marked accepted from counting
    // twice.
    const uint64_t blocks = g_blocks.fetch_add(1) + 1;
    const uint64_t accepted = g_accepted.fetch_add(1) + 1;
    g_consecutive_rejections.exchange(0);
    console_printf("\n  BLOCK CLOSED! (#%lld)  blocks: %llu  accepted shares: %llu\n",
                static_cast<long long>(work.index), static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(accepted));
    return "block found";
  }
  if (response.value("accepted", false)) {
    g_accepted.fetch_add(1);
    g_consecutive_rejections.exchange(0);
    return "accepted";
  }
  // An answer with neither flag, such as {}, also lands here and is counted under "unknown".
  g_consecutive_rejections.fetch_add(1);
  const std::string reason = response.value("reason", std::string("unknown"));
  note_rejected_share(reason);
  const std::string shown = console_text(reason);
  console_printf("\n  rejected: %s\n", shown.c_str());
  return "rejected: " + shown;
}

void submit_share(uint64_t nonce, const unsigned char* hash32, const Work& work) {
  // The signed message is the hex text of the hash, not its raw bytes.
  const std::string hash_hex = to_hex(hash32, 32);
  const std::string signature = sign_message_b64(g_private_key, hash_hex);
  const nlohmann::json body = submit_body(nonce, signature);

  std::string node;
  try {
    {
      // The lock covers just the copy: held across the request, it could keep refresh_work from
      // publishing a new node for up to 5 seconds.
      std::lock_guard<std::mutex> lock(g_node_mu);
      node = g_node;
    }
    const nlohmann::json response =
        http_post_json(node + "/submit_work", body, NODE_REQUEST_TIMEOUT_SECONDS);
    record_node_result(node, NodeRequest::Submit, apply_submit_response(response, work));
  } catch (const std::exception& e) {
    // Every lost share is told, with the node and the reason in plain words.
    g_submit_failed.fetch_add(1);
    record_node_result(node, NodeRequest::Submit, failure_reason(e));
    console_printf("\n  submit failed: [%s] %s -- the share is lost\n", console_text(node).c_str(),
                   failure_reason(e).c_str());
  }
}
