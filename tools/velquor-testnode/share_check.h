// Checking a submitted share against the work it claims to solve.
#pragma once

#include "tools/velquor-testnode/testnode.h"

namespace testnode {

// The full check: the payload rebuilt from the work and the nonce, hashed
// against the work's ROM, compared with the target, the signature checked with
// the submitted key, and the address derived from that key.
ShareVerifier make_share_verifier();

// Accepts every well-formed share without looking at it.
Verdict accept_every_share(const nlohmann::json& work_answer, const nlohmann::json& submission);

}  // namespace testnode
