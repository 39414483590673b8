#include "miner/pause_reasons.h"

std::string pause_text(uint32_t pause) {
  std::string text;
  for (const PauseReason& reason : PAUSE_REASONS) {
    if ((pause & reason.bit) == 0) continue;
    text += text.empty() ? "paused: " : ", ";
    text += reason.text;
  }
  return text;
}

std::vector<std::string> pause_keys(uint32_t pause) {
  std::vector<std::string> keys;
  for (const PauseReason& reason : PAUSE_REASONS) {
    if ((pause & reason.bit) != 0) keys.emplace_back(reason.key);
  }
  return keys;
}
