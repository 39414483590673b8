// Asking one node: its work, the pool payout guard, its chain tip and the
// peers it names, a share. Nothing here prints; every procedure returns what
// happened, or throws what went wrong, and the miner decides what to say.
#pragma once

#include "net/http.h"
#include "protocol/share.h"
#include "protocol/work.h"

#include <nlohmann/json.hpp>

#include <string>

// GET base_url + "/work" (5 s). True when the node has work and `work` is
// filled; false, with `work` untouched, when it has none. Throws on transport
// failure and on a malformed answer.
bool fetch_work(HttpSession& session, const std::string& base_url, Work& work, const std::string& own_address);

// The same on a session of its own, with the installed anchors.
bool fetch_work(const std::string& base_url, Work& work, const std::string& own_address);

// What the pool payout guard decided about one work unit.
struct PayeeCheck {
  enum class Outcome {
    OwnAddress,    // the work pays the miner's own address: nothing to check
    Pinned,        // the first pool address seen: now pinned, to be announced
    SameAsPinned,  // the pinned pool address again
    Malformed,     // refused: not a well-formed address
    Changed,       // refused: another pool address than the pinned one
  };
  Outcome outcome = Outcome::OwnAddress;
  bool accepted() const { return outcome == Outcome::OwnAddress || outcome == Outcome::Pinned ||
                                 outcome == Outcome::SameAsPinned; }
};

// Whether work naming a pool payout address may be mined; pins the first
// well-formed one into pinned_pool_address.
PayeeCheck check_payee(const Work& work, std::string& pinned_pool_address);

// POST base_url + "/submit_work" (5 s) with the share's body, and the node's
// verdict. Throws on transport failure and on an answer that is not one.
SubmitVerdict post_share(HttpSession& session, const std::string& base_url, const nlohmann::json& body);
