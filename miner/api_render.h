// The monitoring API's two forms of one snapshot: the JSON of GET /1/summary
// and the Prometheus text exposition of GET /metrics.
#pragma once

#include "miner/api_snapshot.h"

#include <string>

// Node and reason texts come from the nodes: cut to this many bytes.
inline constexpr size_t API_TEXT_MAX_BYTES = 200;

std::string summary_json(const ApiSnapshot& snapshot);
std::string metrics_text(const ApiSnapshot& snapshot);

// "0000...ff": the 256-bit target as 64 hex digits, most significant first.
std::string target_hex(const std::array<uint64_t, 4>& target);

// The hash kernel as the info metric names it: "avx512x8 compiled",
// "scalarx1 interpreted"; without the machine's kind until the workers have a ROM.
std::string kernel_name(const ApiSnapshot& snapshot);
// GET /health's body: {"reason":"...","status":"mining"}.
std::string health_json(const Health& health);
