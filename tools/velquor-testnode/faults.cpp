/*
 * Turns a fault setting, either a bare mode name or a JSON object, into a checked Fault, and turns
 * a Fault back into JSON for display. Two text helpers sit beside that: one pads a JSON object to
 * an exact length, the other expands a power of two into decimal digits. Bad settings and bad
 * targets are reported by throwing std::invalid_argument. The only shared state is two constant
 * sets of accepted names.
 */
#include "tools/velquor-testnode/faults.h"

#include <algorithm>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace testnode {

namespace {

// parse_fault refuses a mode that is not listed here, so a new mode has to be added to this set as
// well as to the code that acts on it.
const std::set<std::string>& known_modes() {
  static const std::set<std::string> modes = {
      "none",   "no_work", "no_available", "array",      "string",  "null",
      "available_string", "available_number", "status", "redirect", "body",
      "empty",  "no_content", "size",       "endless",    "slow",    "drip",
      "drop",   "nesting", "invalid_utf8", "reason", "huge_peer", "blackhole_peers"};
  return modes;
}

// Both bounds are inclusive. A number written as 5.0 is a JSON float and is refused, even though
// its value is whole.
int64_t integer_member(const json& setting, const char* key, int64_t low, int64_t high) {
  const json& value = setting.at(key);
  if (!value.is_number_integer()) {
    throw std::invalid_argument(std::string("fault member \"") + key + "\" must be an integer");
  }
  const int64_t v = value.get<int64_t>();
  if (v < low || v > high) {
    throw std::invalid_argument(std::string("fault member \"") + key + "\" is out of range");
  }
  return v;
}

std::string string_member(const json& setting, const char* key) {
  const json& value = setting.at(key);
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("fault member \"") + key + "\" must be a string");
  }
  return value.get<std::string>();
}

}  // namespace

Fault parse_fault(const json& setting) {
  Fault fault;
  if (setting.is_string()) {
    fault.mode = setting.get<std::string>();
  } else if (setting.is_object()) {
    for (const auto& [key, value] : setting.items()) {
      (void)value;
      static const std::set<std::string> keys = {"mode",        "status", "body",  "location",
                                                 "delay_ms",    "interval_ms", "bytes", "depth",
                                                 "balanced",    "count",       "times"};
      // Every key is checked before any member is read, so a misspelt name is an error instead of
      // a silently kept default.
      if (!keys.count(key)) throw std::invalid_argument("unknown fault member \"" + key + "\"");
    }
    if (setting.contains("mode")) fault.mode = string_member(setting, "mode");
    if (setting.contains("status")) fault.status = static_cast<int>(integer_member(setting, "status", 100, 999));
    if (setting.contains("body")) {
      fault.body = string_member(setting, "body");
      // Recorded separately because an empty string is a valid body and must still replace the
      // mode's default.
      fault.has_body = true;
    }
    if (setting.contains("location")) fault.location = string_member(setting, "location");
    if (setting.contains("delay_ms")) fault.delay_ms = integer_member(setting, "delay_ms", 0, 3600000);
    if (setting.contains("interval_ms")) fault.interval_ms = integer_member(setting, "interval_ms", 0, 60000);
    if (setting.contains("bytes")) fault.bytes = integer_member(setting, "bytes", 0, 256 * 1048576LL);
    if (setting.contains("depth")) fault.depth = integer_member(setting, "depth", 1, 64 * 1048576LL);
    if (setting.contains("balanced")) {
      if (!setting.at("balanced").is_boolean()) throw std::invalid_argument("fault member \"balanced\" must be a boolean");
      fault.balanced = setting.at("balanced").get<bool>();
    }
    if (setting.contains("count")) fault.count = integer_member(setting, "count", 0, 100000);
    if (setting.contains("times")) fault.times = integer_member(setting, "times", -1, INT64_MAX);
  } else {
    throw std::invalid_argument("a fault is a mode name or an object");
  }
  // Checked after both branches, so the string form and the object form pass the same test.
  if (!known_modes().count(fault.mode)) throw std::invalid_argument("unknown fault mode \"" + fault.mode + "\"");
  // The general default delay is 0, which would make "slow" no different from a normal answer. An
  // explicit delay_ms is kept, even if it is 0.
  if (fault.mode == "slow" && !(setting.is_object() && setting.contains("delay_ms"))) fault.delay_ms = 6000;
  return fault;
}

// Mode, delay and remaining times are written for every fault; the other members appear only when
// they were set or when the mode uses them.
json fault_to_json(const Fault& fault) {
  json out = {{"mode", fault.mode}, {"delay_ms", fault.delay_ms}, {"times", fault.times}};
  if (fault.status != 0) out["status"] = fault.status;
  if (fault.has_body) out["body"] = fault.body;
  if (!fault.location.empty()) out["location"] = fault.location;
  if (fault.mode == "drip") out["interval_ms"] = fault.interval_ms;
  if (fault.mode == "size" || fault.mode == "reason" || fault.mode == "huge_peer") out["bytes"] = fault.bytes;
  if (fault.mode == "blackhole_peers") out["count"] = fault.count;
  if (fault.mode == "nesting") {
    out["depth"] = fault.depth;
    out["balanced"] = fault.balanced;
  }
  return out;
}

std::string padded_answer(const json& normal, int64_t bytes) {
  const std::string text = normal.dump();
  if (!normal.is_object()) return text;
  const bool empty = normal.empty();
  // {"padding":"<fill>"  then  ,<rest of the object>  or  }
  const std::string head = "{\"padding\":\"";
  // substr(1) drops the normal text's opening brace, because head already supplies one. An empty
  // object needs no comma after the padding.
  const std::string tail = empty ? "\"}" : "\"," + text.substr(1);
  // For {"a":1} the head has 12 characters and the tail 8, so 30 bytes leaves a fill of 10, while
  // 19 gives -1 and the normal text is returned unpadded.
  const int64_t fill = bytes - static_cast<int64_t>(head.size() + tail.size());
  if (fill < 0) return text;
  return head + std::string(static_cast<size_t>(fill), 'x') + tail;
}

std::string target_decimal(const std::string& text) {
  if (text.rfind("2^", 0) == 0) {
    const std::string exponent_text = text.substr(2);
    // At most three digits reach std::stoi, so it cannot overflow before the 256 limit is tested.
    if (exponent_text.empty() || exponent_text.size() > 3 ||
        !std::all_of(exponent_text.begin(), exponent_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::invalid_argument("target: 2^N needs a decimal N");
    }
    const int exponent = std::stoi(exponent_text);
    if (exponent > 256) throw std::invalid_argument("target: 2^N needs N <= 256");
    // Decimal digits, least significant first, doubled N times.
    std::string digits = "1";
    // For 2^4 the digits go 1, 2, 4, 8, then 8 doubles to 6 with carry 1, stored as "61" and
    // reversed to "16".
    for (int i = 0; i < exponent; ++i) {
      int carry = 0;
      for (char& d : digits) {
        const int v = (d - '0') * 2 + carry;
        d = static_cast<char>('0' + v % 10);
        carry = v / 10;
      }
      if (carry) digits.push_back(static_cast<char>('0' + carry));
    }
    return std::string(digits.rbegin(), digits.rend());
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("target: decimal digits or 2^N");
  }
  return text;
}

}  // namespace testnode
