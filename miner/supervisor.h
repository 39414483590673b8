// The supervisor: the main thread's loop after start-up. Five ticks a second
// it acts on rejected shares, polls the chain tip every 3 seconds, fetches new
// work when the tip moved, rejections piled up or polls kept failing, and
// rewrites the hash-rate line once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // The supervisor's contacts with the world, replaceable so that tests can
  // drive it tick by tick with a fake clock and fake nodes.
  struct Hooks {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // poll_status: the tip moved; writes the comparison into *tip_moved as
    // soon as it is made; throws on failure.
    std::function<bool(bool* tip_moved)> poll;
    // refresh_work in its supervisor form.
    std::function<bool()> refresh;
  };

  // Hooks on the real clock, a full sleep, and poll_status / refresh_work on
  // the given candidate list and pinned pool address.
  static Hooks real_hooks(std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address);

  Supervisor(Clock::time_point start, Hooks hooks);

  // One tick: sleep, then rejections, poll, new work and display.
  void tick();

  // Ticks for ever.
  [[noreturn]] void run();

  int status_failures() const { return status_failures_; }
  size_t rate_samples() const { return rate_window_.size(); }

 private:
  struct Sample {
    uint64_t attempts;
    double seconds;
  };

  static double seconds_between(Clock::time_point from, Clock::time_point to);

  Hooks hooks_;
  Clock::time_point start_;
  Clock::time_point last_poll_;
  Clock::time_point last_display_;
  uint64_t last_attempts_ = 0;
  int status_failures_ = 0;
  std::deque<Sample> rate_window_;
};
