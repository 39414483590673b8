// Why the workers are paused, in words: one table of the pause bits of
// MiningState, each with the key the monitoring API names it by and the
// text the console shows. Every place that says why the miner is paused
// (the live line, the status lines, the thread report, the keys, the API)
// takes its words from here.
#pragma once

#include "miner/mining_state.h"

#include <cstdint>
#include <string>
#include <vector>

struct PauseReason {
  uint32_t bit;
  const char* key;   // the API's name: "user", "on_battery", "user_active", "no_work"
  const char* text;  // after "paused: "
};

// In the order they are listed wherever more than one holds.
inline constexpr PauseReason PAUSE_REASONS[] = {
    {PAUSE_BY_USER, "user", "by the user"},
    {PAUSE_ON_BATTERY, "on_battery", "on battery"},
    {PAUSE_USER_ACTIVE, "user_active", "user active"},
    {PAUSE_NO_WORK, "no_work", "no work"},
};

// "paused: on battery", "paused: by the user, on battery"; empty for 0.
std::string pause_text(uint32_t pause);

// The API's names of the bits that are set, in table order.
std::vector<std::string> pause_keys(uint32_t pause);
