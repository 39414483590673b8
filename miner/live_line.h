// The live status line and the status message as a terminal shows them: the
// fields in the order of their use (rate or pause, shares, node, attempts,
// time), as many as fit in the width, the last one that does not fit left
// out rather than wrapped onto a second row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Columns the text takes on a terminal: one a character, two for the wide
// characters of East Asian scripts, none for UTF-8 continuation bytes.
size_t text_columns(std::string_view text);
// The text cut to at most `columns` columns, never inside a character.
std::string cut_to_columns(std::string_view text, size_t columns);

// "  f1 | f2 | f3": the fields in order while they fit in `columns`; the
// first is cut when even it alone does not fit.
std::string fit_fields(const std::vector<std::string>& fields, size_t columns, std::string_view lead = "  ");

struct LiveFigures {
  double rate = 0;           // hashes a second over the recent window
  std::string paused;  // "paused: WHY"; empty while mining
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  std::string node;  // the node mined against, ready to print; empty: none yet
  uint64_t attempts = 0;
  double elapsed_seconds = 0;
};

// The live line without its carriage return, within width - 1 columns (a
// line that reaches the last column makes some terminals wrap).
std::string live_line(const LiveFigures& figures, size_t width);

// "65s", "12m 05s", "3h 02m".
std::string short_duration(double seconds);
