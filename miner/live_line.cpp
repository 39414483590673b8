#include "miner/live_line.h"

#include <cstdio>

namespace {

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The code point at text[i] (of `length` bytes); a malformed byte counts as
// one column of its own.
char32_t decode(std::string_view text, size_t i, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  if (i + n > text.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if (!continuation(static_cast<unsigned char>(text[i + k]))) n = 1;
  }
  length = n;
  if (n == 1) return lead;
  char32_t value = lead & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return value;
}

bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
         (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
         (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff) ||
         (c >= 0x20000 && c <= 0x3fffd);
}

}  // namespace

size_t text_columns(std::string_view text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const char32_t c = decode(text, i, length);
    columns += wide(c) ? 2 : 1;
    i += length;
  }
  return columns;
}

std::string cut_to_columns(std::string_view text, size_t columns) {
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const char32_t c = decode(text, i, length);
    const size_t w = wide(c) ? 2 : 1;
    if (used + w > columns) return std::string(text.substr(0, i));
    used += w;
    i += length;
  }
  return std::string(text);
}

std::string fit_fields(const std::vector<std::string>& fields, size_t columns, std::string_view lead) {
  std::string line(lead);
  size_t used = text_columns(lead);
  bool first = true;
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    const size_t need = text_columns(field) + (first ? 0 : 3);
    if (used + need > columns) {
      if (first) line += cut_to_columns(field, columns > used ? columns - used : 0);
      break;
    }
    if (!first) line += " | ";
    line += field;
    used += need;
    first = false;
  }
  return line;
}

std::string short_duration(double seconds) {
  const long long total = seconds > 0 ? static_cast<long long>(seconds) : 0;
  char text[48];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", total / 3600, total / 60 % 60);
  } else if (total >= 60) {
    std::snprintf(text, sizeof text, "%lldm %02llds", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", total);
  }
  return text;
}

std::string live_line(const LiveFigures& f, size_t width) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "mining %.0f H/s", f.rate);
  std::vector<std::string> fields;
  fields.push_back(f.paused.empty() ? std::string(rate) : f.paused);
  fields.push_back(std::to_string(f.accepted) + " accepted, " + std::to_string(f.rejected) + " rejected");
  if (!f.node.empty()) fields.push_back(f.node);
  fields.push_back(std::to_string(f.attempts) + " hashes");
  fields.push_back(short_duration(f.elapsed_seconds));
  return fit_fields(fields, width > 1 ? width - 1 : 0);
}
