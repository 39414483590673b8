/*
 * Pins the exact bytes the payload serializer writes: members in alphabetical order, a space after
 * each comma and colon, strings with minimal escaping, and doubles in their shortest form. The
 * first tests compare whole payloads, strings and single doubles with literal texts. The property
 * tests then pass many doubles to check_double, which takes the written text apart and compares it
 * with a second derivation built on snprintf and strtod. The helpers for that derivation share no
 * code with append_double, so a mistake in one route shows up as a disagreement.
 */
#include "protocol/canonical_json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using canonical_json::HashPayload;

// The invented work unit of the reference examples.
HashPayload example_payload() {
  HashPayload p;
  p.classifier_version = "cls-7";
  p.dataset_cycle = 2;
  p.difficulty = 18;
  p.hit_hash = "ab12";
  p.index = 1234;
  p.miner_address = "VEL00112233445566778899aabbccddeeff00112233";
  // Larger than 2^32, so a nonce cut to 32 bits anywhere on the way would change the expected
  // text.
  p.nonce = 9876543210u;
  p.previous_hash = "00ff";
  p.timestamp = 1700000000.25;
  p.transfer_hash = "";
  p.verification_score = 0.875;
  return p;
}

// Starts from an empty string, so the result is exactly what append_double adds.
std::string double_text(double value) {
  std::string out;
  canonical_json::append_double(out, value);
  return out;
}

TEST(Serialize, ReferenceExampleWithDatasetCycle) {
  EXPECT_EQ(canonical_json::serialize(example_payload()),
            "{\"classifier_version\": \"cls-7\", \"dataset_cycle\": 2, \"difficulty\": 18, \"hit_hash\": \"ab12\", "
            "\"index\": 1234, \"miner_address\": \"VEL00112233445566778899aabbccddeeff00112233\", \"nonce\": "
            "9876543210, \"previous_hash\": \"00ff\", \"timestamp\": 1700000000.25, \"transfer_hash\": \"\", "
            "\"verification_score\": 0.875}");
}

// Whole doubles can go either way: 1700000000 takes ten characters in fixed form against seven for
// 1.7e+09, while 3 is shorter than 3e+00 and then gains ".0".
TEST(Serialize, ReferenceExampleWithDefaultCycleAndWholeDoubles) {
  HashPayload p = example_payload();
  p.dataset_cycle = 1;
  p.timestamp = 1700000000.0;
  p.verification_score = 3.0;
  EXPECT_EQ(canonical_json::serialize(p),
            "{\"classifier_version\": \"cls-7\", \"difficulty\": 18, \"hit_hash\": \"ab12\", \"index\": 1234, "
            "\"miner_address\": \"VEL00112233445566778899aabbccddeeff00112233\", \"nonce\": 9876543210, "
            "\"previous_hash\": \"00ff\", \"timestamp\": 1.7e+09, \"transfer_hash\": \"\", "
            "\"verification_score\": 3.0}");
}

// Only the value 1 drops the member; 0 and negative cycles are written out. Comparing just the
// start of the text is enough, because difficulty follows classifier_version directly when the
// cycle is absent.
TEST(Serialize, DatasetCycleIsLeftOutOnlyWhenOne) {
  HashPayload p;
  p.classifier_version = "c";
  const std::string head = "{\"classifier_version\": \"c\", ";
  struct Case {
    int64_t cycle;
    std::string after_classifier;
  } cases[] = {
      {1, "\"difficulty\": 0"},
      {0, "\"dataset_cycle\": 0, \"difficulty\": 0"},
      {-1, "\"dataset_cycle\": -1, \"difficulty\": 0"},
      {2, "\"dataset_cycle\": 2, \"difficulty\": 0"},
  };
  for (const Case& c : cases) {
    p.dataset_cycle = c.cycle;
    const std::string text = canonical_json::serialize(p);
    EXPECT_EQ(text.substr(0, head.size() + c.after_classifier.size()), head + c.after_classifier) << c.cycle;
  }
}

// The nonce is unsigned and the other integers are signed, so the limits differ:
// 18446744073709551615 would print as -1 if it passed through int64_t.
TEST(Serialize, IntegerExtremes) {
  HashPayload p;
  p.nonce = std::numeric_limits<uint64_t>::max();
  p.index = -7;
  p.difficulty = std::numeric_limits<int64_t>::min();
  p.dataset_cycle = -3;
  EXPECT_EQ(canonical_json::serialize(p),
            "{\"classifier_version\": \"\", \"dataset_cycle\": -3, \"difficulty\": -9223372036854775808, "
            "\"hit_hash\": \"\", \"index\": -7, \"miner_address\": \"\", \"nonce\": 18446744073709551615, "
            "\"previous_hash\": \"\", \"timestamp\": 0.0, \"transfer_hash\": \"\", \"verification_score\": 0.0}");
  p = HashPayload{};
  p.index = std::numeric_limits<int64_t>::max();
  EXPECT_NE(canonical_json::serialize(p).find("\"index\": 9223372036854775807, "), std::string::npos);
}

// The buffer must be replaced, not appended to. The nonce goes from 20 digits down to one in the
// last step, so a tail left from the longer text would make the comparison fail.
TEST(Serialize, IntoReusedBufferGivesTheSameText) {
  std::string buffer = "left over from an earlier attempt that was much longer than one payload ...";
  HashPayload p = example_payload();
  for (uint64_t nonce : {uint64_t{0}, uint64_t{42}, std::numeric_limits<uint64_t>::max(), uint64_t{7}}) {
    p.nonce = nonce;
    canonical_json::serialize_into(buffer, p);
    EXPECT_EQ(buffer, canonical_json::serialize(p));
  }
}

// Control characters, NUL and invalid UTF-8 go through as raw bytes, so the output is not always
// strict JSON. The NUL case gives its lengths explicitly, since a plain literal would end at the
// NUL: three bytes in, five out with the quotes.
TEST(JsonString, EscapesOnlyQuoteAndBackslash) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"\"b\\", "\"\\\"b\\\\\""},
      {"a\nb", "\"a\nb\""},
      {"\t", "\"\t\""},
      {std::string("x\0y", 3), std::string("\"x\0y\"", 5)},
      {"\x01\x1f\x7f", "\"\x01\x1f\x7f\""},
      {"\xc3\xa9\xff\x80", "\"\xc3\xa9\xff\x80\""},  // bytes as they are, valid UTF-8 or not
      {"/<>'", "\"/<>'\""},
      {"\\\\\"\"", "\"\\\\\\\\\\\"\\\"\""},
      {"end\\", "\"end\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_json::json_string(c.in), c.out);
}

// Member values follow the same rule as json_string: the newline, the tab and the byte 0xff stay
// raw inside the payload. The payload's dataset_cycle is left at its default of 1, so that member
// is absent.
TEST(Serialize, StringMembersAreQuotedInPlace) {
  HashPayload p;
  p.classifier_version = "\"b\\";
  p.hit_hash = "h\n";
  p.miner_address = "m\t";
  p.previous_hash = "\xff";
  p.transfer_hash = "t\"";
  EXPECT_EQ(canonical_json::serialize(p),
            "{\"classifier_version\": \"\\\"b\\\\\", \"difficulty\": 0, \"hit_hash\": \"h\n\", \"index\": 0, "
            "\"miner_address\": \"m\t\", \"nonce\": 0, \"previous_hash\": \"\xff\", \"timestamp\": 0.0, "
            "\"transfer_hash\": \"t\\\"\", \"verification_score\": 0.0}");
}

// The lengths are compared before ".0" is added, and a tie goes to fixed. 10000 ties with 1e+04 at
// five characters and becomes 10000.0, while 100000 loses to 1e+05 by six to five.
TEST(AppendDouble, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {0.875, "0.875"},
      {12345.0, "12345.0"},
      {1500000.0, "1500000.0"},  // both notations 7 characters: fixed
      {100000.0, "1e+05"},
      {10000.0, "10000.0"},
      {1700000000.0, "1.7e+09"},
      {1700000000.25, "1700000000.25"},
      {0.001, "0.001"},
      {0.0001, "1e-04"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-1500000.0, "-1500000.0"},
      {-0.0001, "-1e-04"},
      {0.00012, "0.00012"},     // two digits: fixed down to e = -5
      {0.000012, "1.2e-05"},
      {123456.0, "123456.0"},
      {1234567.0, "1234567.0"},
      {12000000.0, "1.2e+07"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {1.5e-100, "1.5e-100"},
      {9007199254740992.0, "9007199254740992.0"},
      // Large whole numbers: the shortest digits padded with zeros, not the
      // exact binary value's digits (1373428634809579008).
      {1.373428634809579e18, "1373428634809579000.0"},
      {9223372036854775808.0, "9223372036854776000.0"},
      {1.2345678901234567e20, "123456789012345670000.0"},  // 17 digits: fixed up to e = 5
      {1.5e21, "1.5e+21"},
      {1.23456789012e16, "12345678901200000.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-1.373428634809579e18, "-1373428634809579000.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

// The sign of a NaN is dropped, but the sign of an infinity is kept.
TEST(AppendDouble, NonFiniteValuesGetTokensNotNumbers) {
  EXPECT_EQ(double_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(double_text(-std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(AppendDouble, AppendsToWhatIsThere) {
  std::string out = "x=";
  canonical_json::append_double(out, 2.5);
  EXPECT_EQ(out, "x=2.5");
}

// ---- property check against an independent route ----

// The smallest number of significant digits that reads back as the value,
// found with printf's correctly rounded conversion and strtod.
int shortest_digit_count(double value, std::string& printf_digits, int& printf_exp10) {
  char buf[64];
  // Seventeen significant digits identify any finite double, so for finite input the loop returns
  // before it runs out. Callers must pass finite values: the copy below scans for the 'e' that
  // printf writes only for those.
  for (int n = 1; n <= 17; ++n) {
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, value);
    if (std::strtod(buf, nullptr) == value) {
      const char* p = buf;
      // The sign is skipped, so the digits describe the magnitude, as the digits check_double
      // extracts do.
      if (*p == '-') ++p;
      printf_digits.clear();
      for (; *p != 'e'; ++p)
        if (*p != '.') printf_digits.push_back(*p);
      printf_exp10 = std::atoi(p + 1);
      return n;
    }
  }
  return -1;
}

// Both notations for a digit string D (first digit at exp10), written out
// plainly from their definitions.
std::string fixed_form(const std::string& d, int exp10) {
  // Three cases by where the point falls: "12" at -5 gives 0.000012, "15" at 6 is padded to
  // 1500000, and "12345" at 2 is split into 123.45. Whole numbers come back without ".0", because
  // the length comparison needs them bare.
  const int n = static_cast<int>(d.size());
  if (exp10 < 0) return "0." + std::string(-exp10 - 1, '0') + d;
  if (exp10 >= n - 1) return d + std::string(exp10 - (n - 1), '0');
  return d.substr(0, exp10 + 1) + "." + d.substr(exp10 + 1);
}

// The point appears only when there is a second digit, and the exponent has a sign and at least
// two digits: 1e+05, 1.2e-05, 5e-324.
std::string scientific_form(const std::string& d, int exp10) {
  std::string s = d.substr(0, 1);
  if (d.size() > 1) s += "." + d.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  return s + exp;
}

// Recovers the digits and decimal exponent from the text, checks them against printf, then
// rebuilds the expected text from them. A failed ASSERT returns from this function only, so
// calling loops have to test HasFatalFailure themselves.
void check_double(double value) {
  const std::string text = double_text(value);
  SCOPED_TRACE(text);

  // Reads back exactly, sign of zero included.
  double back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(parsed.ec, std::errc());
  // from_chars stops at the first character it can't use, so the end pointer must be checked to
  // rule out trailing characters.
  ASSERT_EQ(parsed.ptr, text.data() + text.size());
  // Compares bytes because -0.0 == 0.0 would hide a lost sign.
  ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0);

  // Its significant digits are as few as possible.
  std::string unsigned_text = text[0] == '-' ? text.substr(1) : text;
  ASSERT_EQ(text[0] == '-', std::signbit(value));
  std::string mantissa = unsigned_text.substr(0, unsigned_text.find('e'));
  std::string all_digits;
  for (char c : mantissa)
    if (c != '.') all_digits.push_back(c);
  std::size_t first = all_digits.find_first_not_of('0');
  std::string digits;
  int exp10 = 0;
  // Zero has no nonzero digit to find; "0" with exponent 0 matches what printf's 0e+00 yields.
  if (first == std::string::npos) {
    digits = "0";
  } else {
    std::size_t last = all_digits.find_last_not_of('0');
    digits = all_digits.substr(first, last - first + 1);
    const std::size_t point = mantissa.find('.');
    const int int_len = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
    // The exponent of the first nonzero digit. For 0.00012 the digits are 000012, first is 4 and
    // int_len is 1, giving -4; for 1500000.0 int_len is 7 and first is 0, giving 6. A written
    // exponent is added afterwards.
    exp10 = int_len - 1 - static_cast<int>(first);
    const std::size_t e = unsigned_text.find('e');
    if (e != std::string::npos) exp10 += std::atoi(unsigned_text.c_str() + e + 1);
  }
  std::string printf_digits;
  int printf_exp10 = 0;
  const int shortest = shortest_digit_count(value, printf_digits, printf_exp10);
  ASSERT_EQ(static_cast<int>(digits.size()), shortest);
  // printf's n digits are the closest n-digit string; when it reads back it is
  // the one that must be written.
  if (value != 0) {
    ASSERT_EQ(digits, printf_digits);
    ASSERT_EQ(exp10, printf_exp10);
  }

  // The notation is the shorter one, fixed on a tie; ".0" only on fixed whole numbers.
  const std::string fixed = fixed_form(digits, exp10);
  const std::string sci = scientific_form(digits, exp10);
  const std::string chosen = fixed.size() <= sci.size() ? fixed : sci;
  // The scientific form contains an 'e', so only a fixed whole number can gain ".0".
  const std::string expected = chosen.find_first_of(".eE") == std::string::npos ? chosen + ".0" : chosen;
  ASSERT_EQ(unsigned_text, expected);
}

TEST(AppendDoubleProperty, RandomBitPatterns) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values over the whole exponent range, subnormals included, where a
    // uniform distribution would hardly reach small magnitudes. Patterns that form an infinity or
    // NaN are skipped, since check_double expects a number.
    const uint64_t bits = rng();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    check_double(value);
    // Stops at the first bad value instead of reporting thousands of failures.
    if (HasFatalFailure()) return;
  }
}

TEST(AppendDoubleProperty, RandomValuesAroundTheNotationBoundaries) {
  // Work values: timestamps, scores, and numbers near every power of ten where
  // the notation can flip, with few and with many digits.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int exp10 = -12; exp10 <= 24; ++exp10) {
    const double scale = std::pow(10.0, exp10);
    for (int i = 0; i < 2000; ++i) {
      check_double(unit(rng) * scale);
      // Few significant digits: k times a power of ten.
      const double k = static_cast<double>(rng() % 1000 + 1);
      check_double(k * scale);
      check_double(-k * scale);
      if (HasFatalFailure()) return;
    }
  }
  for (int i = 0; i < 50000; ++i) {
    check_double(static_cast<double>(rng()));                  // whole numbers up to 2^64
    check_double(1.6e9 + unit(rng) * 2e8);                     // unix timestamps with fractions
    // Rounded to hundredths, which gives timestamps with short fractions such as 1700000000.25
    // beside the long ones above.
    check_double(std::round((1.6e9 + unit(rng) * 2e8) * 100) / 100);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
