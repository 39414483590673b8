// One unit of mining work as a node hands it out.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct Work {
  int64_t index = 0;
  double timestamp = 0.0;
  std::string hit_hash;
  std::string previous_hash;
  double verification_score = 0.0;
  std::string transfer_hash;
  int64_t difficulty = 0;
  int64_t dataset_cycle = 1;
  std::string classifier_version;
  std::array<uint64_t, 4> target{};  // 256-bit hit threshold, least significant limb first
  // The node wrote its target with a minus sign: no hash is below a negative
  // threshold, whatever the digits fold to.
  bool target_negative = false;
  std::string pool_miner_address;
  std::string source_name;
  double freq_mhz = 0.0;
  bool has_pool_miner_address = false;
};
