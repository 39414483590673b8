// What the miner tells about its own run: the start-up report of the hashing
// path, the keys' tables (per-thread rates, shares) and the summary printed
// when it is stopped.
#pragma once

#include "miner/mining_state.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The nodes mining was done against, in the order first used (a few kept).
class NodesUsed {
 public:
  static constexpr size_t KEPT = 8;
  void add(const std::string& node);
  std::string text() const;  // "a, b" or "none"

 private:
  mutable std::mutex mu_;
  std::vector<std::string> nodes_;
  size_t more_ = 0;
};

// "hashing: avx512 kernel, 8 lanes | compiled machine: yes | hugepages: 32 of
// 32 MiB" ("large pages" on Windows) once the first ROM exists; false
// (nothing written) before.
bool print_hashing_report_when_ready(const MiningState& state);

// The per-thread hash rates since the previous call (key h).
class ThreadRates {
 public:
  ThreadRates(const MiningState& state, int thread_count);
  void print();

 private:
  const MiningState& state_;
  int thread_count_;
  std::chrono::steady_clock::time_point last_;
  std::vector<uint64_t> last_counts_;
};

// Accepted, rejected (with their reasons), stale and lost shares (key s).
void print_share_summary(const MiningState& state);

// The lines written when the miner is stopped. The average is taken over the
// time the workers mined: paused_seconds of run_seconds are left out, and
// said.
void print_stop_summary(const MiningState& state, const std::string& stopped_by, double run_seconds,
                        double paused_seconds, const NodesUsed& nodes);
