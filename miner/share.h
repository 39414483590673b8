// A hit on its way to the node: the nonce, the hash, and the published work
// it was found on, whose node is the one it goes to.
#pragma once

#include "miner/mining_state.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

struct Share {
  std::shared_ptr<const PublishedWork> work;
  uint64_t nonce = 0;
  std::array<unsigned char, 32> hash{};
};

// Where a worker hands its hits; it must not wait on a node.
using ShareSink = std::function<void(Share)>;
