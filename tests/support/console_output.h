// Reading the miner's console output in process tests.
#ifndef VELQUOR_TESTS_SUPPORT_CONSOLE_OUTPUT_H
#define VELQUOR_TESTS_SUPPORT_CONSOLE_OUTPUT_H

#include <string>

namespace test_support {

// The output with the time stamps of the miner's messages ("2026-12-20
// 14:03:52 " at the start of a line) taken out.
inline std::string without_stamps(const std::string& out) {
  std::string rest;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool line_start = i == 0 || out[i - 1] == '\n';
    if (line_start && i + 20 <= out.size() && out[i + 4] == '-' && out[i + 7] == '-' && out[i + 10] == ' ' &&
        out[i + 13] == ':' && out[i + 16] == ':' && out[i + 19] == ' ') {
      i += 19;
      continue;
    }
    rest += out[i];
  }
  return rest;
}

// How often the needle stands in the text (overlapping ones counted).
inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace test_support

#endif
