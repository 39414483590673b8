#include "protocol/target.h"

#include <cstddef>

bool hash_below_target(const unsigned char* hash32, const std::array<uint64_t, 4>& target) {
  // Hash byte 0 is the most significant; target limb 3 is the most significant.
  for (int limb = 3; limb >= 0; --limb) {
    const unsigned char* bytes = hash32 + (3 - limb) * 8;
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | bytes[i];
    if (h != target[static_cast<size_t>(limb)]) return h < target[static_cast<size_t>(limb)];
  }
  return false;
}
