// Memory for the hash's compiled programs: one buffer mapped twice, writable
// at one address and executable at another, so that no page of the process is
// ever writable and executable at once. The hash compiles into the writable
// view and runs the executable one (hash/velquor.h, velquor_code).
// The only place in the program that maps code.
#pragma once

#include "hash/velquor.h"

#include <cstddef>
#include <cstdint>

class CodeMemory {
 public:
  // velquor_code_size() bytes, or none (available() false) where the hash
  // cannot compile or the platform refuses the mapping (some hardened
  // systems forbid executable shared memory); the hash then interprets.
  CodeMemory();
  ~CodeMemory();
  CodeMemory(const CodeMemory&) = delete;
  CodeMemory& operator=(const CodeMemory&) = delete;

  bool available() const { return code_.write != nullptr; }
  // What velquor_hash_payload_batch_compiled takes; null when not available.
  const velquor_code* code() const { return available() ? &code_ : nullptr; }

 private:
  velquor_code code_{};
};
