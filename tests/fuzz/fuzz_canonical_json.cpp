// The canonical hash payload text.
//
// Input: the values of one HashPayload, drawn with FuzzedDataProvider
// (doubles from raw bit patterns, small whole numbers and decimal fractions,
// strings of any bytes). Properties:
// - serialize and serialize_into (into a reused buffer) give the same text;
// - the text is, byte for byte, the canonical form built here independently:
//   members in key order, ", " and ": " separators, dataset_cycle left out
//   exactly when it is 1, strings with only '"' and '\\' escaped, integers in
//   plain decimal, and doubles as the shortest digits that read back exactly
//   (found with printf's correctly rounded %e), in fixed or scientific
//   notation, whichever is shorter, with ".0" after a bare integer;
// - when every string is valid UTF-8 without control characters and both
//   doubles are finite, nlohmann-json reads the text back into an object whose
//   keys stand in ascending order and whose every member equals the payload:
//   strings byte for byte, integers exactly, doubles bit for bit.
#include "protocol/canonical_json.h"
#include "tests/fuzz/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using canonical_json::HashPayload;
using nlohmann::json;

namespace {

double draw_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // any bit pattern: subnormals, extremes, NaN and infinities
      return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
    case 1:  // a whole number around the fixed/scientific boundaries
      return static_cast<double>(in.ConsumeIntegralInRange<int64_t>(-100000000000LL, 100000000000LL));
    case 2: {  // a short decimal fraction such as a timestamp or a score
      const double scale = std::pow(10.0, in.ConsumeIntegralInRange<int>(0, 12));
      return static_cast<double>(in.ConsumeIntegral<int32_t>()) / scale;
    }
    default:
      return in.ConsumeFloatingPoint<double>();
  }
}

std::string draw_string(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(80); }

// Shortest decimal digits of a finite non-zero |value| and the exponent of the
// first digit (|value| = d.ddd x 10^exponent): the smallest precision of %e
// that reads back exactly. printf rounds correctly, so the digits are the
// closest among those of that length.
void shortest_digits(double value, std::string& digits, int& exponent) {
  char text[64];
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  digits.clear();
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  exponent = std::atoi(p + 1);
}

// The payload's notation for the digits of |value|: fixed or scientific,
// whichever is shorter, fixed on a tie; then ".0" when nothing marks it as a
// fraction or an exponent.
std::string notation(bool negative, const std::string& digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  std::string scientific = digits.substr(0, 1);
  if (n > 1) scientific += "." + digits.substr(1);
  const int magnitude = std::abs(exponent);
  scientific += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) scientific += '0';
  scientific += std::to_string(magnitude);

  std::string fixed;
  const int integer_digits = exponent + 1;  // digits before the point
  if (integer_digits >= n) {
    fixed = digits + std::string(static_cast<size_t>(integer_digits - n), '0');
  } else if (integer_digits > 0) {
    fixed = digits.substr(0, static_cast<size_t>(integer_digits)) + "." +
            digits.substr(static_cast<size_t>(integer_digits));
  } else {
    fixed = "0." + std::string(static_cast<size_t>(-integer_digits), '0') + digits;
  }

  std::string text = (negative ? "-" : "") + (fixed.size() <= scientific.size() ? fixed : scientific);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string reference_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(std::fabs(value), digits, exponent);
  return notation(value < 0, digits, exponent);
}

// The digits and the first digit's exponent of a finite, non-zero number
// text in either notation; false when it is in neither.
bool read_notation(const std::string& text, std::string& digits, int& exponent) {
  const std::string body = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  const size_t e = body.find('e');
  std::string mantissa = body.substr(0, e);
  const size_t point = mantissa.find('.');
  std::string integer = mantissa.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : mantissa.substr(point + 1);
  if (e != std::string::npos) {
    exponent = std::atoi(body.c_str() + e + 1) + static_cast<int>(integer.size()) - 1;
  } else if (integer != "0") {
    exponent = static_cast<int>(integer.size()) - 1;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    if (first == std::string::npos) return false;
    exponent = -static_cast<int>(first) - 1;
  }
  digits = integer + fraction;
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return !digits.empty();
}

// printf's correctly rounded digits can need one digit more than the true
// shortest form when the value is a power of two (its lower neighbour is
// nearer than its upper one). A text with fewer digits than the reference is
// therefore also right when it reads back exactly and is the payload's
// notation of its own digits.
bool acceptable_double(const std::string& got, double value) {
  const std::string want = reference_double(value);
  if (got == want) return true;
  if (!std::isfinite(value) || value == 0 || std::strtod(got.c_str(), nullptr) != value) return false;
  std::string digits, want_digits;
  int exponent = 0, want_exponent = 0;
  if (!read_notation(got, digits, exponent)) return false;
  shortest_digits(std::fabs(value), want_digits, want_exponent);
  return digits.size() < want_digits.size() && notation(value < 0, digits, exponent) == got;
}

std::string reference_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The canonical text around the two doubles: everything before the
// timestamp's text, between it and the score's text, and after that.
struct Frame {
  std::string before_timestamp, between, after_score;
};

Frame reference_frame(const HashPayload& p) {
  Frame f;
  std::string& out = f.before_timestamp;
  out = "{\"classifier_version\": " + reference_string(p.classifier_version);
  if (p.dataset_cycle != 1) out += ", \"dataset_cycle\": " + std::to_string(p.dataset_cycle);
  out += ", \"difficulty\": " + std::to_string(p.difficulty);
  out += ", \"hit_hash\": " + reference_string(p.hit_hash);
  out += ", \"index\": " + std::to_string(p.index);
  out += ", \"miner_address\": " + reference_string(p.miner_address);
  out += ", \"nonce\": " + std::to_string(p.nonce);
  out += ", \"previous_hash\": " + reference_string(p.previous_hash);
  out += ", \"timestamp\": ";
  f.between =
      ", \"transfer_hash\": " + reference_string(p.transfer_hash) + ", \"verification_score\": ";
  f.after_score = "}";
  return f;
}

// Valid UTF-8 (no overlong forms, surrogates or code points above U+10FFFF)
// with no control character: a string that JSON can carry unescaped.
bool json_able(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    uint32_t code = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(length) > n) return false;
    for (int k = 1; k < length; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += static_cast<size_t>(length);
  }
  return true;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void check_round_trip(const HashPayload& p, const std::string& text) {
  const json document = fuzz::parse(text);
  fuzz::check(!document.is_discarded() && document.is_object(), "the text is not a JSON object", text);

  // Key order as written, read with the order-keeping object type.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  for (size_t i = 1; i < keys.size(); ++i) {
    fuzz::check(keys[i - 1] < keys[i], "keys not in ascending byte order", text);
  }
  const size_t expected_members = p.dataset_cycle == 1 ? 10 : 11;
  fuzz::check(keys.size() == expected_members && document.size() == expected_members,
              "member count (dataset_cycle left out iff 1)", text);

  auto string_member = [&](const char* key, const std::string& want) {
    fuzz::check(document.contains(key) && document.at(key).is_string() &&
                    document.at(key).get_ref<const std::string&>() == want,
                key, text);
  };
  auto signed_member = [&](const char* key, int64_t want) {
    fuzz::check(document.contains(key) && document.at(key).is_number_integer() &&
                    document.at(key).get<int64_t>() == want &&
                    (want < 0 || document.at(key).get<uint64_t>() == static_cast<uint64_t>(want)),
                key, text);
  };
  auto double_member = [&](const char* key, double want) {
    fuzz::check(document.contains(key) && document.at(key).is_number_float() &&
                    same_bits(document.at(key).get<double>(), want),
                key, text);
  };
  string_member("classifier_version", p.classifier_version);
  string_member("hit_hash", p.hit_hash);
  string_member("miner_address", p.miner_address);
  string_member("previous_hash", p.previous_hash);
  string_member("transfer_hash", p.transfer_hash);
  signed_member("difficulty", p.difficulty);
  signed_member("index", p.index);
  if (p.dataset_cycle != 1) signed_member("dataset_cycle", p.dataset_cycle);
  fuzz::check(document.contains("nonce") && document.at("nonce").is_number_integer() &&
                  document.at("nonce").get<uint64_t>() == p.nonce,
              "nonce", text);
  double_member("timestamp", p.timestamp);
  double_member("verification_score", p.verification_score);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  HashPayload p;
  p.index = in.ConsumeIntegral<int64_t>();
  p.timestamp = draw_double(in);
  p.verification_score = draw_double(in);
  p.nonce = in.ConsumeIntegral<uint64_t>();
  p.difficulty = in.ConsumeIntegral<int64_t>();
  p.dataset_cycle = in.ConsumeBool() ? 1 : in.ConsumeIntegral<int64_t>();
  p.hit_hash = draw_string(in);
  p.previous_hash = draw_string(in);
  p.miner_address = draw_string(in);
  p.transfer_hash = draw_string(in);
  p.classifier_version = in.ConsumeRemainingBytesAsString();

  const std::string text = canonical_json::serialize(p);

  // A reused buffer, as a worker keeps it from one attempt to the next.
  static std::string buffer;
  canonical_json::serialize_into(buffer, p);
  fuzz::check(buffer == text, "serialize_into differs from serialize", text);
  fuzz::check(canonical_json::json_string(p.hit_hash) == reference_string(p.hit_hash), "json_string",
              text);

  // Everything but the doubles must be exactly the reference; the doubles'
  // texts, cut out between the fixed parts, are checked on their own.
  const Frame frame = reference_frame(p);
  const std::string want = frame.before_timestamp + reference_double(p.timestamp) + frame.between +
                           reference_double(p.verification_score) + frame.after_score;
  auto detail = [&] { return text + "\n  want " + want; };
  fuzz::check(text.compare(0, frame.before_timestamp.size(), frame.before_timestamp) == 0,
              "canonical text before the timestamp", detail);
  const size_t timestamp_begin = frame.before_timestamp.size();
  const size_t timestamp_end = text.find(',', timestamp_begin);
  fuzz::check(timestamp_end != std::string::npos, "canonical text after the timestamp", detail);
  const std::string timestamp = text.substr(timestamp_begin, timestamp_end - timestamp_begin);
  fuzz::check(text.compare(timestamp_end, frame.between.size(), frame.between) == 0,
              "canonical text between the doubles", detail);
  const size_t score_begin = timestamp_end + frame.between.size();
  fuzz::check(text.size() > score_begin && text.back() == '}', "canonical text after the score",
              detail);
  const std::string score = text.substr(score_begin, text.size() - 1 - score_begin);
  fuzz::check(acceptable_double(timestamp, p.timestamp), "timestamp text", detail);
  fuzz::check(acceptable_double(score, p.verification_score), "verification_score text", detail);

  if (std::isfinite(p.timestamp) && std::isfinite(p.verification_score) && json_able(p.hit_hash) &&
      json_able(p.previous_hash) && json_able(p.miner_address) && json_able(p.transfer_hash) &&
      json_able(p.classifier_version)) {
    check_round_trip(p, text);
  }
  return 0;
}
