// Outside JSON text read the way the miner reads it: through the depth-bounded
// parser (wallet/bounded_json.h) that both the wallet loader and the node
// transport use, checked against a reading of the same text written out here
// with the JSON library's own parser.
#pragma once

#include "net/http.h"
#include "tests/fuzz/fuzz_support.h"
#include "wallet/bounded_json.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fuzz {

// The library's document for the text, or a discarded value when the bounded
// parser must refuse it: the library refuses it, it holds a NUL byte (the
// library stops reading there and would accept what comes before), or it
// nests deeper than MAX_JSON_DEPTH. The depth is read from the library's parse
// events, not from a scan of the text like the one the parser does.
inline nlohmann::json reference_bounded(std::string_view text) {
  using nlohmann::json;
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  bool too_deep = false;
  const json::parser_callback_t depth_of = [&](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // `depth` counts the containers already open around this one.
    if (opens && static_cast<size_t>(depth) >= MAX_JSON_DEPTH) too_deep = true;
    return true;
  };
  json document = json::parse(text.begin(), text.end(), depth_of, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
  if (too_deep) return json(json::value_t::discarded);
  return document;
}

// A node's answer body as the transport hands it on: nothing over
// HTTP_MAX_ANSWER_BYTES arrives (the transfer is cut off), and the rest goes
// through parse_bounded_json. Checks that parse_bounded_json refuses exactly
// what reference_bounded refuses, with the library's parse error (or its
// out-of-range error for a number no double holds), and otherwise gives the
// same document. Discarded when the miner would not see a document.
inline nlohmann::json parse_answer(std::string_view text) {
  using nlohmann::json;
  if (text.size() > HTTP_MAX_ANSWER_BYTES) return json(json::value_t::discarded);
  const json want = reference_bounded(text);
  json got(json::value_t::discarded);
  const char* refusal = nullptr;
  try {
    got = parse_bounded_json(text);
  } catch (const json::parse_error& e) {
    refusal = e.what();
  } catch (const json::out_of_range& e) {
    constexpr int kNumberOverflow = 406;
    check(e.id == kNumberOverflow, "the bounded parser raised an out-of-range error", e.what());
    refusal = e.what();
  }
  if (refusal != nullptr) {
    check(want.is_discarded(), "the bounded parser refused a text the miner must read", [&] {
      return std::string(refusal) + ": " + describe(want);
    });
    return json(json::value_t::discarded);
  }
  check(!want.is_discarded(), "the bounded parser read a text it must refuse", got);
  check(got == want, "the bounded parser read a different document", got);
  return got;
}

inline nlohmann::json parse_answer(const uint8_t* data, size_t size) {
  return parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace fuzz
