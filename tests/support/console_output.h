// Reading the miner's console output in process tests.
#ifndef VELQUOR_TESTS_SUPPORT_CONSOLE_OUTPUT_H
#define VELQUOR_TESTS_SUPPORT_CONSOLE_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// One drawing of the live line, as the terminal mode writes it: "\r", the
// fields joined by " | ", then the clear-to-end-of-row sequence.
struct LiveLine {
  bool paused = false;  // "paused: ..." instead of the rate
  std::string pause_reason;
  double rate = 0;
  unsigned long long accepted = 0, rejected = 0;
  bool has_attempts = false;  // the field was shown (the width had room)
  unsigned long long attempts = 0;
  bool has_elapsed = false;
  double elapsed = 0;  // seconds
  std::string text;    // the line between "\r" and the clearing sequence
};

inline constexpr char kLiveLineEnd[] = "\x1b[K";

// The duration as the live line shows it: "65s", "12m 05s", "3h 02m"; -1
// when the text is none.
inline double parse_short_duration(const std::string& text) {
  long long a = 0, b = 0;
  char unit_a = 0, unit_b = 0;
  const int n = std::sscanf(text.c_str(), "%lld%c %lld%c", &a, &unit_a, &b, &unit_b);
  if (n == 2 && unit_a == 's') return static_cast<double>(a);
  if (n == 4 && unit_a == 'm' && unit_b == 's') return static_cast<double>(a * 60 + b);
  if (n == 4 && unit_a == 'h' && unit_b == 'm') return static_cast<double>(a * 3600 + b * 60);
  return -1;
}

// The live line drawn at out[at] ("\r  mining ..." or "\r  paused: ..."),
// complete up to its end sequence; false when it is not (yet) one.
inline bool parse_live_line(const std::string& out, size_t at, LiveLine& line, size_t& end) {
  if (out.compare(at, 3, "\r  ") != 0) return false;
  const size_t stop = out.find(kLiveLineEnd, at);
  if (stop == std::string::npos) return false;
  line = LiveLine{};
  line.text = out.substr(at + 1, stop - at - 1);
  std::vector<std::string> fields;
  for (size_t p = 2;;) {
    const size_t bar = line.text.find(" | ", p);
    fields.push_back(line.text.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
    if (bar == std::string::npos) break;
    p = bar + 3;
  }
  if (fields[0].rfind("paused: ", 0) == 0) {
    line.paused = true;
    line.pause_reason = fields[0].substr(8);
  } else if (std::sscanf(fields[0].c_str(), "mining %lf H/s", &line.rate) != 1) {
    return false;
  }
  // A narrow terminal may leave every field but the first out.
  const bool shares = fields.size() >= 2 &&
                      std::sscanf(fields[1].c_str(), "%llu accepted, %llu rejected", &line.accepted, &line.rejected) == 2;
  for (size_t i = shares ? 2 : 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.size() > 7 && f.compare(f.size() - 7, 7, " hashes") == 0 &&
        std::sscanf(f.c_str(), "%llu", &line.attempts) == 1) {
      line.has_attempts = true;
    } else if (const double seconds = parse_short_duration(f); seconds >= 0 && i + 1 == fields.size()) {
      line.has_elapsed = true;
      line.elapsed = seconds;
    }
  }
  end = stop + sizeof kLiveLineEnd - 1;
  return true;
}

// Every complete live line in the output, in order.
inline std::vector<LiveLine> live_lines(const std::string& out) {
  std::vector<LiveLine> lines;
  for (size_t p = out.find("\r  "); p != std::string::npos; p = out.find("\r  ", p + 1)) {
    LiveLine line;
    size_t end = 0;
    if (parse_live_line(out, p, line, end)) lines.push_back(line);
  }
  return lines;
}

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
