#include "miner/miner.h"

#include "miner/console.h"
#include "miner/worker.h"

#include <cstdio>
#include <system_error>

Miner::Miner(MiningState& state, const Wallet& identity, TrustAnchors anchors)
    : state_(state), submitter_(state, identity, anchors) {}

Miner::~Miner() { stop(STOP_JOIN_DEADLINE); }

int Miner::start(int thread_count) {
  if (const std::string refused = submitter_.start(); !refused.empty()) {
    console_problem_printf(ConsoleLevel::Warning,
                           "warning: could not start the thread that submits shares (%s): the workers send them "
                           "themselves, and wait for each answer.\n",
                           refused.c_str());
  }
  for (int i = 0; i < thread_count; ++i) {
    try {
      workers_.emplace_back([this, i, thread_count](std::stop_token stop) {
        worker_thread(std::move(stop), state_, submitter_.sink(), static_cast<int32_t>(i),
                      static_cast<int32_t>(thread_count));
        std::lock_guard<std::mutex> lock(mu_);
        ++finished_;
        finished_cv_.notify_all();
      });
    } catch (const std::system_error& e) {
      console_problem_printf(ConsoleLevel::Warning,
                             "could not start worker thread %d of %d (%s); mining with %llu threads.\n", i, thread_count,
                             e.what(), static_cast<unsigned long long>(workers_.size()));
      break;
    }
  }
  return static_cast<int>(workers_.size());
}

bool Miner::stop(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (std::jthread& worker : workers_) worker.request_stop();
  bool all_joined = true;
  {
    std::unique_lock<std::mutex> lock(mu_);
    all_joined = finished_cv_.wait_until(lock, until, [this] { return finished_ == static_cast<int>(workers_.size()); });
  }
  for (std::jthread& worker : workers_) {
    if (all_joined) {
      worker.join();
    } else {
      worker.detach();  // still in a batch or a ROM build; the process ends around it
    }
  }
  workers_.clear();
  // Whatever the workers handed over last still goes out, within the rest.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  submitter_.stop(std::max(left, std::chrono::milliseconds(0)));
  return all_joined;
}
