// Helpers shared by the fuzz targets: a quiet standard output, JSON parsing of
// the raw input, a property check that stops the run, and the reference
// readings of integers that several targets compare against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace fuzz {

// The miner's console lines (rejections, discovered peers, payout notices)
// would drown libFuzzer's own report, which goes to standard error. Setting
// VELQUOR_FUZZ_STDOUT keeps them, for looking at one input by hand.
inline void quiet_stdout() {
  if (std::getenv("VELQUOR_FUZZ_STDOUT") != nullptr) return;
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
}

// A broken property: say which and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "\nproperty violated: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string describe(const nlohmann::json& value);

// The detail is only worked out when the check fails: a text, a JSON value
// (shown shortened), or a function that returns the text.
inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

template <class Detail>
void check(bool condition, const char* what, Detail&& detail) {
  if (condition) return;
  if constexpr (std::is_invocable_v<Detail>) {
    fail(what, detail());
  } else if constexpr (std::is_same_v<std::decay_t<Detail>, nlohmann::json>) {
    fail(what, describe(detail));
  } else {
    fail(what, std::string(detail));
  }
}

// The input as one JSON document, or a discarded value when it is not one.
inline nlohmann::json parse(const uint8_t* data, size_t size) {
  return nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
}

inline nlohmann::json parse(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// How reading an integer is expected to end.
enum class IntOutcome {
  value,             // the integer below
  invalid_argument,  // a decimal text without digits
  out_of_range,      // a decimal text or a floating number outside 64 bits
  type_error,        // neither a number nor a string
};

struct IntExpectation {
  IntOutcome outcome;
  int64_t value = 0;
};

// Decimal text as the C library's strtoll reads it in base 10, written out
// digit by digit: leading white space, one optional sign, digits up to the
// first non-digit, the rest ignored.
inline IntExpectation reference_decimal(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !is_digit(text[i])) return {IntOutcome::invalid_argument};

  constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  bool too_big = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (too_big) continue;
    if (magnitude > (kMagnitudeLimit - digit) / 10) {
      too_big = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (too_big || magnitude > (negative ? kMagnitudeLimit : kMagnitudeLimit - 1)) {
    return {IntOutcome::out_of_range};
  }
  if (!negative) return {IntOutcome::value, static_cast<int64_t>(magnitude)};
  if (magnitude == kMagnitudeLimit) return {IntOutcome::value, INT64_MIN};
  return {IntOutcome::value, -static_cast<int64_t>(magnitude)};
}

// A JSON number as a signed 64-bit integer: signed values as they are,
// unsigned ones wrapped, floating ones truncated toward zero when they fit.
inline IntExpectation reference_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return {IntOutcome::value, static_cast<int64_t>(value.get<uint64_t>())};
  }
  if (value.is_number_integer()) return {IntOutcome::value, value.get<int64_t>()};
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // [-2^63, 2^63): the doubles whose truncation is a signed 64-bit integer.
    if (d >= -0x1p63 && d < 0x1p63) return {IntOutcome::value, static_cast<int64_t>(d)};
    return {IntOutcome::out_of_range};
  }
  return {IntOutcome::type_error};
}

// What reading `value` as a flexible integer (a number or a decimal string)
// should give.
inline IntExpectation reference_flexible(const nlohmann::json& value) {
  if (value.is_string()) return reference_decimal(value.get_ref<const std::string&>());
  return reference_number(value);
}

// "VEL" and exactly 40 lower-case hex digits.
inline bool reference_is_address(std::string_view text) {
  if (text.size() != 43 || text.substr(0, 3) != "VEL") return false;
  for (char c : text.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A JSON value as text, shortened, for a failure report.
inline std::string describe(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 400);
}

}  // namespace fuzz
