// The soak: the real velquor-miner against velquor-testnode for a given time
// while a driver keeps injecting faults at random: bad answers on every path,
// tip moves and new ROMs, work with wrong types, floods of peers, and the
// node killed and brought back on its port.
#pragma once

#include <cstdint>
#include <string>

struct SoakOptions {
  double minutes = 1;
  uint64_t seed = 0;  // 0: a random seed, printed so that a run can be repeated
  int threads = 2;
  bool quiet = false;  // only the summary, not every injected fault
};

// Runs the soak and prints its summary. Returns 0 when the miner stayed up,
// kept its hash-rate line coming, sent no invalid share and kept its memory
// bound; 1 otherwise.
int run_soak(const SoakOptions& options);
