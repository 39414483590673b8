// The hit test: a hash against the work's 256-bit target.
#pragma once

#include <array>
#include <cstdint>

// True exactly when the 32 hash bytes, read as a big-endian 256-bit number,
// are strictly less than the target (least significant limb first). Equal is
// no hit, and a target of 0 never hits.
bool hash_below_target(const unsigned char* hash32, const std::array<uint64_t, 4>& target);
