/*
 * fetch_work and post_share hand one HTTP answer straight to its parser and catch nothing, so
 * every failure reaches the caller. check_payee needs no network and judges work already parsed.
 */
#include "net/node.h"

#include "net/tunables.h"
#include "protocol/work_parse.h"
#include "wallet/address.h"

bool fetch_work(HttpSession& session, const std::string& base_url, Work& work, const std::string& own_address) {
  return parse_work(session.get_json(base_url + "/work", NODE_REQUEST_TIMEOUT_SECONDS), work, own_address);
}

bool fetch_work(const std::string& base_url, Work& work, const std::string& own_address) {
  HttpSession session(trust_anchors_source());
  return fetch_work(session, base_url, work, own_address);
}

// An empty pinned_pool_address means nothing is pinned yet, so the caller must keep the string
// from one call to the next.
PayeeCheck check_payee(const Work& work, std::string& pinned_pool_address) {
  if (!work.has_pool_miner_address) return {PayeeCheck::Outcome::OwnAddress};
  const std::string& address = work.pool_miner_address;
  // Tested before pinning, so a malformed address can never become the pin.
  if (!is_valid_address(address)) return {PayeeCheck::Outcome::Malformed};
  if (!pinned_pool_address.empty()) {
    return {pinned_pool_address == address ? PayeeCheck::Outcome::SameAsPinned : PayeeCheck::Outcome::Changed};
  }
  pinned_pool_address = address;
  return {PayeeCheck::Outcome::Pinned};
}

SubmitVerdict post_share(HttpSession& session, const std::string& base_url, const nlohmann::json& body) {
  return read_submit_answer(session.post_json(base_url + "/submit_work", body, NODE_REQUEST_TIMEOUT_SECONDS));
}
