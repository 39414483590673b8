// The canonical text of one hash attempt: the work and the nonce as a one-line
// JSON object in a fixed form. Every byte is consensus: a node rebuilds this
// text from the work it handed out and the submitted nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace canonical_json {

struct HashPayload {
  int64_t index = 0;
  double timestamp = 0.0;
  std::string hit_hash;
  std::string previous_hash;
  double verification_score = 0.0;
  uint64_t nonce = 0;
  std::string miner_address;
  std::string transfer_hash;
  int64_t difficulty = 0;
  int64_t dataset_cycle = 1;
  std::string classifier_version;
};

std::string serialize(const HashPayload& payload);

// serialize into a caller-kept buffer: replaces its contents and reuses its
// capacity, so a worker that serializes every attempt allocates only once.
// Returns where the nonce's digits stand in the text: every other byte is
// the same for every nonce of the payload.
struct NonceSpan {
  size_t offset;
  size_t length;
};
NonceSpan serialize_into(std::string& out, const HashPayload& payload);

// A quoted string value: only '"' and '\\' are escaped, every other byte is copied.
std::string json_string(const std::string& text);

// Appends the shortest round-trip text of a double in the payload's notation.
// NaN and infinities (which no parsed work can hold) give "NaN", "Infinity"
// and "-Infinity".
void append_double(std::string& out, double value);

}  // namespace canonical_json
