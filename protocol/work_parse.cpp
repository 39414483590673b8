// Reading a node's "/work" answer into a Work.
#include "protocol/work_parse.h"

#include <array>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

// The JSON library's own wording for a value of the wrong type.
[[noreturn]] void throw_type_error(const json& value, const char* wanted) {
  throw json::type_error::create(
      302, std::string("type must be ") + wanted + ", but is " + value.type_name(), &value);
}

const json& require_object(const json& value) {
  if (!value.is_object()) throw_type_error(value, "object");
  return value;
}

// A JSON number as a signed 64-bit integer: unsigned values above 2^63 - 1
// wrap, floating values are truncated toward zero. A floating value outside the
// 64-bit range has no such integer (the plain conversion would be undefined),
// so it is refused.
int64_t number_as_int64(const json& value) {
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      throw std::out_of_range("integer out of range");
    }
    return static_cast<int64_t>(d);
  }
  return value.get<int64_t>();  // throws "type must be number, but is ..."
}

// value = value * 10 + digit, modulo 2^256; limbs least significant first.
// Done on 32-bit halves so that no 128-bit type is needed.
void multiply_by_10_and_add(std::array<uint64_t, 4>& value, uint64_t digit) {
  uint64_t carry = digit;
  for (uint64_t& limb : value) {
    const uint64_t low = (limb & 0xffffffffu) * 10 + carry;
    const uint64_t high = (limb >> 32) * 10 + (low >> 32);
    limb = (high << 32) | (low & 0xffffffffu);
    carry = high >> 32;
  }
}

// Folds the decimal digits of a text into a 256-bit number; every character
// that is not an ASCII digit is skipped, and the value wraps at 2^256.
std::array<uint64_t, 4> fold_target(const std::string& text) {
  std::array<uint64_t, 4> value{};
  for (const char c : text) {
    if (c >= '0' && c <= '9') multiply_by_10_and_add(value, static_cast<uint64_t>(c - '0'));
  }
  return value;
}

// A target written with a minus sign ("-7", " -1"): the digits alone would
// fold to a positive threshold that the node never meant.
bool says_negative(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  return first != std::string::npos && text[first] == '-';
}

std::string target_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::to_string(number_as_int64(value));
}

std::string optional_string(const json& object, const char* key, const std::string& fallback) {
  return object.contains(key) ? object.at(key).get<std::string>() : fallback;
}

}  // namespace

int64_t get_int_flexible(const json& object, const std::string& key) {
  const json& value = object.at(key);
  if (value.is_string()) return std::stoll(value.get_ref<const std::string&>());
  return number_as_int64(value);
}

bool parse_work(const json& answer, Work& work, const std::string& own_address) {
  require_object(answer);
  if (!answer.contains("available")) return false;
  if (!answer.at("available").get<bool>()) return false;

  // Each member goes into the record as soon as it is read.
  work.index = get_int_flexible(answer, "index");
  work.timestamp = answer.at("timestamp").get<double>();
  work.hit_hash = answer.at("hit_hash").get<std::string>();
  work.previous_hash = answer.at("previous_hash").get<std::string>();
  work.verification_score = answer.at("verification_score").get<double>();
  work.difficulty = get_int_flexible(answer, "difficulty");
  const std::string target = target_text(answer.at("target"));
  work.target = fold_target(target);
  work.target_negative = says_negative(target);
  work.transfer_hash = optional_string(answer, "transfer_hash", "");
  work.dataset_cycle = answer.contains("dataset_cycle") ? get_int_flexible(answer, "dataset_cycle") : 1;
  work.classifier_version = optional_string(answer, "classifier_version", "");
  work.pool_miner_address = optional_string(answer, "pool_miner_address", own_address);
  work.has_pool_miner_address = answer.contains("pool_miner_address");
  if (answer.contains("hit")) {
    const json& hit = require_object(answer.at("hit"));
    work.source_name = optional_string(hit, "source_name", "");
    work.freq_mhz = hit.contains("freq_mhz") ? hit.at("freq_mhz").get<double>() : 0.0;
  }
  return true;
}
