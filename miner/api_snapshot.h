// What the monitoring API reports: one copy of the miner's state, taken
// under the shared state's own locks and atomics and rendered afterwards
// without any of them, and the hash-rate history it is computed from.
// The only file of the API that reads the shared state.
#pragma once

#include "miner/mining_state.h"
#include "miner/node_reports.h"
#include "platform/process_stats.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Hash rates over the last 10 s, 60 s and 15 min, and the highest full 10 s
// seen, in hashes per second.
struct HashRates {
  double last_10s = 0;
  double last_60s = 0;
  double last_15m = 0;
  double highest_10s = 0;
};

// Once-a-second samples of the attempt counters (the total and each
// thread's), 15 minutes of them at most: memory is fixed by the thread count.
class HashRateHistory {
 public:
  static constexpr size_t SECONDS_KEPT = 900;
  // Threads beyond the per-thread table count only in the total.
  explicit HashRateHistory(size_t threads);

  // counts: the total, then one per thread (threads() + 1 values).
  void record(double seconds, const std::vector<uint64_t>& counts);
  size_t threads() const { return columns_ - 1; }

  // Column 0 is the total, column t + 1 thread t.
  std::vector<HashRates> rates() const;

  // The total's rate over each run of `step` samples (a sample a second),
  // oldest first, the newest run ending at the newest sample: the curve of
  // the kept quarter of an hour. Empty with fewer than step + 1 samples.
  std::vector<double> total_series(size_t step) const;

 private:
  // The slot of the sample one window before the newest (fewer than two
  // samples: the newest itself), found once and used for every column.
  size_t window_start(double window, size_t newest) const;
  double rate_between(size_t column, size_t then, size_t newest) const;
  size_t index(size_t age) const;  // ring slot of the sample `age` samples before the newest

  mutable std::mutex mu_;
  size_t columns_;
  size_t filled_ = 0;
  size_t next_ = 0;
  std::vector<double> times_;    // SECONDS_KEPT + 1 slots
  std::vector<uint64_t> counts_;  // (SECONDS_KEPT + 1) * columns_
  std::vector<double> highest_;  // per column
};

struct ApiSnapshot {
  std::string version;
  std::string payout_address;  // the wallet's; empty until it is open
  double uptime_seconds = 0;
  int threads = 0;

  std::string simd;
  unsigned lanes = 0;
  std::optional<bool> compiled_machine;  // known once the workers have a ROM
  std::optional<size_t> huge_page_bytes;
  std::optional<size_t> rom_bytes;

  uint64_t hashes_total = 0;
  HashRates rates;
  std::vector<uint64_t> thread_hashes;
  std::vector<HashRates> thread_rates;
  // The total's rate every HISTORY_STEP_SECONDS over the kept history, oldest first.
  static constexpr size_t HISTORY_STEP_SECONDS = 10;
  std::vector<double> rate_history;

  uint64_t accepted = 0;
  uint64_t rejected = 0;  // every share the node refused, stale ones among them
  uint64_t stale = 0;
  uint64_t lost = 0;      // the submission failed
  uint64_t queued = 0;    // waiting to be sent
  uint64_t resent = 0;
  uint64_t dropped_stale = 0;
  uint64_t blocks = 0;
  std::vector<std::pair<std::string, uint64_t>> rejection_reasons;

  std::string node;  // empty: none yet
  bool has_work = false;
  int64_t work_index = 0;
  int64_t work_difficulty = 0;
  std::array<uint64_t, 4> work_target{};  // least significant limb first

  struct Node {
    std::string url;
    std::string request;
    std::string result;
    std::optional<double> unix_time;  // empty: not asked yet
  };
  std::vector<Node> nodes;

  bool paused_by_user = false;
  bool paused_no_work = false;
  bool paused_on_battery = false;   // --pause-on-battery
  bool paused_user_active = false;  // --pause-on-active

  // The pause bits of MiningState the flags above stand for.
  uint32_t pause_bits() const;

  std::vector<NodeFailureCount> node_failures;
  ProcessStats process;
};

// What GET /health answers: 200 while the miner mines or the user paused it,
// 503 while nothing can be mined, with the reason.
struct Health {
  int status = 200;
  std::string state;   // "mining", "paused", "no_work", "no_threads"
  std::string reason;  // in words, for a person reading the probe's log
};
Health health_of(const ApiSnapshot& snapshot);

// The API's own part: the start of the run and the sampler's history, and the
// miner's state it reads.
class ApiState {
 public:
  ApiState(MiningState& state, int threads);
  // One sample of the attempt counters now (the API's own thread, once a second).
  void sample();
  ApiSnapshot snapshot() const;

  // Whether the p and r keys are read.
  bool keys_on() const;
  // The pause of the p and r keys. True when this call changed it.
  bool pause();
  bool resume();

  // The address shares pay out to, once the wallet is open (the API is up
  // before the password is asked for).
  void set_payout_address(std::string address);

 private:
  MiningState& state_;
  std::chrono::steady_clock::time_point start_;
  int threads_;
  HashRateHistory history_;
  mutable std::mutex payout_mu_;
  std::string payout_address_;  // under payout_mu_
  mutable std::mutex compiled_mu_;
  mutable std::optional<bool> compiled_;  // found once, then kept
};
