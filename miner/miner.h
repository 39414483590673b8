// The running miner: the worker threads and the submitter, owned and joined.
// The state they share is the run's MiningState, which outlives them.
#pragma once

#include "miner/mining_state.h"
#include "miner/submitter.h"
#include "net/http.h"
#include "wallet/wallet.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class Miner {
 public:
  Miner(MiningState& state, const Wallet& identity, TrustAnchors anchors);
  ~Miner();  // stops and joins whatever still runs
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // Starts the submitter, then workers 0..N-1. A worker thread the system
  // refuses to start is reported and the miner goes on with the ones it has;
  // returns how many run. Without a thread of its own the submitter sends
  // from the workers' threads (said on standard error).
  int start(int thread_count);

  // Stops the workers (each finishes its batch), then gives the submitter
  // what is left of the deadline for the shares still waiting. True when
  // every thread was joined in time; false leaves the late ones detached,
  // and the caller must end the process without unwinding the state.
  bool stop(std::chrono::milliseconds deadline);

  Submitter& submitter() { return submitter_; }
  int workers() const { return static_cast<int>(workers_.size()); }

 private:
  MiningState& state_;
  Submitter submitter_;
  std::vector<std::jthread> workers_;
  std::mutex mu_;
  std::condition_variable finished_cv_;
  int finished_ = 0;  // under mu_: workers that have returned
};
