// Fault modes of the test node: ways of answering a request badly, switched
// per path at start-up or at run time through POST /control.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace testnode {

struct Fault {
  // none, no_work, no_available, array, string, null, available_string,
  // available_number, status, redirect, body, empty, no_content, size, endless,
  // slow, drip, drop, nesting, invalid_utf8, reason, huge_peer,
  // blackhole_peers. The --help text says what each does.
  std::string mode = "none";
  int status = 0;             // 0: the mode's own default
  bool has_body = false;      // "body" given: replaces the mode's default body
  std::string body;
  std::string location;       // redirect target
  int64_t delay_ms = 0;       // wait before answering, any mode
  int64_t interval_ms = 200;  // drip: pause between bytes
  int64_t bytes = 8388608;    // size: exact answer length; reason, huge_peer: text length
  int64_t depth = 100000;     // nesting: levels
  bool balanced = true;       // nesting: closing brackets too
  int64_t count = 254;        // blackhole_peers: peers listed
  int64_t times = -1;         // answers left in this mode; -1 until changed
};

// Throws std::invalid_argument naming the offending member.
Fault parse_fault(const nlohmann::json& setting);
nlohmann::json fault_to_json(const Fault& fault);

// The text of a JSON answer of exactly `bytes` bytes: the normal answer (an
// object) with a "padding" member; the normal text itself when it is longer.
std::string padded_answer(const nlohmann::json& normal, int64_t bytes);

// The decimal text of a target given as decimal digits or as "2^N" (N <= 256).
// Throws std::invalid_argument.
std::string target_decimal(const std::string& text);

}  // namespace testnode
