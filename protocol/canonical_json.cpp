#include "protocol/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>

namespace canonical_json {
namespace {

using namespace std::string_view_literals;

// Room for any integer of 64 bits with its sign.
constexpr std::size_t kIntBuf = 24;
// Room for any double in shortest scientific form: "-", 17 digits, ".", "e-308".
constexpr std::size_t kDoubleBuf = 32;
// Everything serialize writes besides the five strings: keys, separators,
// braces, quotes, five integers and two doubles at their longest.
constexpr std::size_t kFixedOverhead = 384;

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[kIntBuf];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// The next '"' or '\\' in [p, end), or null.
const char* next_escaped(const char* p, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  const char* quote = static_cast<const char*>(std::memchr(p, '"', n));
  const std::size_t before_quote = quote ? static_cast<std::size_t>(quote - p) : n;
  const char* backslash = static_cast<const char*>(std::memchr(p, '\\', before_quote));
  return backslash ? backslash : quote;
}

void append_quoted(std::string& out, const std::string& text) {
  out.push_back('"');
  // Copy the runs between the two bytes that take a backslash in one go; the
  // strings of a work unit are mostly hex and have none.
  const char* p = text.data();
  const char* const end = p + text.size();
  for (const char* special = next_escaped(p, end); special != nullptr; special = next_escaped(p, end)) {
    out.append(p, static_cast<std::size_t>(special - p));
    out.push_back('\\');
    out.push_back(*special);
    p = special + 1;
  }
  out.append(p, static_cast<std::size_t>(end - p));
  out.push_back('"');
}

// Non-finite values cannot come out of a parsed JSON document, so no node
// ever hashes one; they get the tokens that JSON-extending writers use rather
// than anything that could be mistaken for a number.
void append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN"sv);
  } else if (value < 0) {
    out.append("-Infinity"sv);
  } else {
    out.append("Infinity"sv);
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    append_non_finite(out, value);
    return;
  }

  // The scientific form of to_chars carries the shortest round-trip digits
  // (closest to the value among equally short ones) and the exponent of the
  // first digit: "[-]d[.ddd]e(+|-)xx". Its fixed form cannot be used as it
  // stands: for large whole numbers it writes the exact binary value's digits
  // instead of the shortest digits followed by zeros.
  char sci[kDoubleBuf];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;

  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const mantissa = p;

  char digits[kDoubleBuf];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // the exponent's sign is always written
  int exp10 = 0;
  for (; p != sci_end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (exp_negative) exp10 = -exp10;

  // exp10 is the power of ten of the first digit. Lengths without the sign,
  // which both notations share.
  const std::size_t sci_len = static_cast<std::size_t>(sci_end - mantissa);
  std::size_t fixed_len;
  if (exp10 >= n - 1) {
    fixed_len = static_cast<std::size_t>(exp10) + 1;  // digits, then zeros
  } else if (exp10 >= 0) {
    fixed_len = static_cast<std::size_t>(n) + 1;  // a point inside the digits
  } else {
    fixed_len = static_cast<std::size_t>(n + 1 - exp10);  // "0.", zeros, digits
  }

  if (fixed_len > sci_len) {
    out.append(sci, static_cast<std::size_t>(sci_end - sci));  // holds an 'e', so no ".0"
    return;
  }

  if (negative) out.push_back('-');
  if (exp10 >= n - 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
    out.append(".0"sv);  // a whole number in fixed notation has no point yet
  } else if (exp10 >= 0) {
    const std::size_t int_digits = static_cast<std::size_t>(exp10) + 1;
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, static_cast<std::size_t>(n) - int_digits);
  } else {
    out.append("0."sv);
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  }
}

std::string json_string(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

NonceSpan serialize_into(std::string& out, const HashPayload& payload) {
  out.clear();
  out.reserve(kFixedOverhead + payload.classifier_version.size() + payload.hit_hash.size() +
              payload.miner_address.size() + payload.previous_hash.size() + payload.transfer_hash.size());

  // Members in byte order of their keys.
  out.append("{\"classifier_version\": "sv);
  append_quoted(out, payload.classifier_version);
  if (payload.dataset_cycle != 1) {
    out.append(", \"dataset_cycle\": "sv);
    append_integer(out, payload.dataset_cycle);
  }
  out.append(", \"difficulty\": "sv);
  append_integer(out, payload.difficulty);
  out.append(", \"hit_hash\": "sv);
  append_quoted(out, payload.hit_hash);
  out.append(", \"index\": "sv);
  append_integer(out, payload.index);
  out.append(", \"miner_address\": "sv);
  append_quoted(out, payload.miner_address);
  out.append(", \"nonce\": "sv);
  NonceSpan nonce{out.size(), 0};
  append_integer(out, payload.nonce);
  nonce.length = out.size() - nonce.offset;
  out.append(", \"previous_hash\": "sv);
  append_quoted(out, payload.previous_hash);
  out.append(", \"timestamp\": "sv);
  append_double(out, payload.timestamp);
  out.append(", \"transfer_hash\": "sv);
  append_quoted(out, payload.transfer_hash);
  out.append(", \"verification_score\": "sv);
  append_double(out, payload.verification_score);
  out.push_back('}');
  return nonce;
}

std::string serialize(const HashPayload& payload) {
  std::string out;
  serialize_into(out, payload);
  return out;
}

}  // namespace canonical_json
