// The values of a work unit that one attempt hashes, with its nonce. Miner and
// verifying node fill the payload through this one function, so they cannot
// drift apart on which work field goes where.
#pragma once

#include "protocol/canonical_json.h"
#include "protocol/work.h"

#include <cstdint>

// miner_address is the work's pool_miner_address: the miner's own address
// unless the node named a pool payee.
canonical_json::HashPayload payload_for(const Work& work, uint64_t nonce);
