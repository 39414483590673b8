#include "wallet/bounded_json.h"

#include <string>

namespace {

[[noreturn]] void refuse(size_t offset, const std::string& what) {
  // Byte positions count from 1, as in the library's own parse errors.
  throw nlohmann::json::parse_error::create(101, offset + 1, what, nullptr);
}

// Brackets inside strings do not nest; a backslash hides the next byte, so an
// escaped quote does not end the string.
void check_text(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') refuse(i, "syntax error: unexpected NUL byte in the JSON text");
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        refuse(i, "syntax error: nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

nlohmann::json parse_bounded_json(std::string_view text) {
  check_text(text);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}
