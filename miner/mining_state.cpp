#include "miner/mining_state.h"

#include "protocol/share.h"

#include <thread>

std::shared_ptr<const PublishedWork> WorkBoard::publish(std::string node, Work work) {
  std::shared_ptr<const PublishedWork> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t generation = work_generation_.load() + 1;
    snapshot = std::make_shared<const PublishedWork>(PublishedWork{std::move(work), std::move(node), generation});
    published_ = snapshot;
    // Raised under the lock, after the snapshot is in place: a worker that
    // sees the new generation finds this snapshot, or a newer one.
    work_generation_.store(generation);
  }
  return snapshot;
}

std::shared_ptr<const PublishedWork> WorkBoard::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return published_;
}

void ShareStats::note_rejected(const std::string& reason) {
  constexpr size_t REASON_MAX_BYTES = 100;
  rejected.fetch_add(1);
  if (reason_says_stale(reason)) stale.fetch_add(1);
  std::string key = reason.substr(0, REASON_MAX_BYTES);
  std::lock_guard<std::mutex> lock(mu_);
  if (reasons_.count(key) == 0 && reasons_.size() >= REJECTION_REASONS_KEPT) key = "other";
  ++reasons_[key];
}

std::vector<std::pair<std::string, uint64_t>> ShareStats::rejection_reasons() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {reasons_.begin(), reasons_.end()};
}

void MiningState::fail(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(failure_mu_);
    if (!failure_) failure_ = cause;
  }
  end_run();
}

void MiningState::end_run() {
  {
    // Under the sleeper's lock, so that a supervisor about to sleep sees it.
    std::lock_guard<std::mutex> lock(news_mu_);
    running.store(false);
  }
  news_cv_.notify_all();
}

void MiningState::want_new_work() {
  {
    std::lock_guard<std::mutex> lock(news_mu_);
    new_work_wanted.store(true);
  }
  news_cv_.notify_all();
}

void MiningState::sleep_unless_news(std::chrono::nanoseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::unique_lock<std::mutex> lock(news_mu_);
  news_cv_.wait_until(lock, deadline, [this] { return new_work_wanted.load() || !running.load(); });
}

std::optional<std::string> MiningState::failure() const {
  std::lock_guard<std::mutex> lock(failure_mu_);
  return failure_;
}

void sleep_full(std::chrono::nanoseconds duration) {
  // Measured against the steady clock, so a sleep cut short by a signal goes
  // on for the time that remains.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(deadline - now);
  }
}

