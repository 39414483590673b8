// Checking a submitted share against the work it claims to solve.
#pragma once

#include "tools/velquor-testnode/testnode.h"

namespace testnode {

// The full check: the submitted key is 32 bytes of hex and the submitted
// address derives from it; the payload rebuilt from the work and the nonce
// (paying the work's pool address, else the submitted address) hashes, with
// the work's ROM, below the target; and the signature over the hash's hex
// text verifies with the key.
ShareVerifier make_share_verifier();

// Accepts every well-formed share without looking at it.
Verdict accept_every_share(const nlohmann::json& work_answer, const nlohmann::json& submission);

}  // namespace testnode
