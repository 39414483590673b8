// get_int_flexible against a reading of the same value written out by hand.
//
// Input: the first byte picks the form, the rest is the value.
//   even first byte: the rest is the text of a JSON string member, any bytes;
//   odd first byte:  the rest is a JSON document; it becomes the member, and it
//                    is also handed over itself as the object to read from.
// Every outcome (the integer, or which exception) must match the reference.
#include "protocol/work_parse.h"
#include "tests/fuzz/fuzz_support.h"

#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

const std::string kKey = "value";

const char* name(fuzz::IntOutcome outcome) {
  switch (outcome) {
    case fuzz::IntOutcome::value:
      return "a value";
    case fuzz::IntOutcome::invalid_argument:
      return "std::invalid_argument";
    case fuzz::IntOutcome::out_of_range:
      return "std::out_of_range";
    case fuzz::IntOutcome::type_error:
      return "a JSON type error";
  }
  return "?";
}

// Reads object[kKey] and compares the outcome with the expectation. A missing
// key is expected as the JSON library's out-of-range error, which `missing`
// stands for.
void check_read(const json& object, fuzz::IntExpectation expected, bool missing) {
  const char* got = nullptr;
  int64_t value = 0;
  try {
    value = get_int_flexible(object, kKey);
    got = "a value";
  } catch (const json::out_of_range&) {
    got = "a missing key";
  } catch (const json::type_error&) {
    got = name(fuzz::IntOutcome::type_error);
  } catch (const std::invalid_argument&) {
    got = name(fuzz::IntOutcome::invalid_argument);
  } catch (const std::out_of_range&) {
    got = name(fuzz::IntOutcome::out_of_range);
  }
  const char* want = missing ? "a missing key" : name(expected.outcome);
  auto detail = [&] {
    return std::string("input ") + fuzz::describe(object) + ": want " + want +
           (expected.outcome == fuzz::IntOutcome::value && !missing
                ? " " + std::to_string(expected.value)
                : std::string()) +
           ", got " + got + (std::string(got) == "a value" ? " " + std::to_string(value) : "");
  };
  fuzz::check(std::string(got) == want, "get_int_flexible outcome", detail);
  if (!missing && expected.outcome == fuzz::IntOutcome::value) {
    fuzz::check(value == expected.value, "get_int_flexible value", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool as_document = (data[0] & 1) != 0;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;

  if (!as_document) {
    const std::string text(reinterpret_cast<const char*>(rest), rest_size);
    json object = json::object();
    object[kKey] = text;
    check_read(object, fuzz::reference_decimal(text), /*missing=*/false);
    return 0;
  }

  const json member = fuzz::parse(rest, rest_size);
  if (member.is_discarded()) return 0;
  json object = json::object();
  object[kKey] = member;
  check_read(object, fuzz::reference_flexible(member), false);

  // The document itself as the object: anything but an object is a type
  // error, an object without the key is a missing key.
  if (!member.is_object()) {
    check_read(member, {fuzz::IntOutcome::type_error}, false);
  } else if (!member.contains(kKey)) {
    check_read(member, {}, /*missing=*/true);
  } else {
    check_read(member, fuzz::reference_flexible(member.at(kKey)), false);
  }
  return 0;
}
