#include "miner/console_text.h"

#include <algorithm>

namespace {

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 character at text[i] and its code
// point, or 0 when the bytes there are not one (a lone continuation byte, a
// cut or overlong sequence, a surrogate, a value past U+10FFFF).
size_t utf8_character(std::string_view text, size_t i, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code_point = value;
  return length;
}

bool acts_on_terminal(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Where to cut so that at most `limit` bytes stay and no UTF-8 character is
// split: back over continuation bytes to the start of the last character,
// unless that character ends exactly at the limit.
size_t cut_point(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return is_continuation(static_cast<unsigned char>(text[cut])) ? limit : cut;
}

}  // namespace

std::string console_text(std::string_view text) {
  const size_t kept = cut_point(text, CONSOLE_TEXT_MAX_BYTES);
  const std::string_view shown = text.substr(0, kept);
  std::string out;
  out.reserve(shown.size() + 32);
  for (size_t i = 0; i < shown.size();) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) append_escape(out, byte);
      else out += shown[i];
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const size_t length = utf8_character(shown, i, code_point);
    if (length == 0) {
      // Not part of a UTF-8 character: kept (text in another encoding),
      // unless an 8-bit terminal would take it for a C1 control.
      if (byte <= 0x9f) append_escape(out, byte);
      else out += shown[i];
      ++i;
      continue;
    }
    for (size_t k = 0; k < length; ++k) {
      if (acts_on_terminal(code_point)) append_escape(out, static_cast<unsigned char>(shown[i + k]));
      else out += shown[i + k];
    }
    i += length;
  }
  if (kept < text.size()) out += "... (" + std::to_string(text.size() - kept) + " more bytes)";
  return out;
}

std::string without_password(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, start + colon + 1));
  shown += "***";
  shown += url.substr(start + at);
  return shown;
}
