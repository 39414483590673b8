// The supervisor: the main thread's loop after start-up. Five ticks a second
// it acts on rejected shares, polls the chain tip every 3 seconds, fetches new
// work when the tip moved, rejections piled up or polls kept failing, and
// rewrites the hash-rate line once a second.
//
// When nothing can be mined (no node answered: failed polls and then a walk
// that found no work, or the work on offer was refused) it pauses the
// workers, says so, and walks the candidates again on a growing delay (5, 10,
// 20, then every 30 s) until one hands out usable work; then mining resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Refresh { Published, NoWork, Refused };

  // The supervisor's contacts with the world, replaceable so that tests can
  // drive it tick by tick with a fake clock and fake nodes.
  struct Hooks {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // poll_status: writes whether the tip moved into tip_moved as soon as
    // the comparison is made; throws on failure.
    std::function<void(bool& tip_moved)> poll;
    // refresh_work in its supervisor form.
    std::function<Refresh()> refresh;
    // The candidate nodes, for the pause message (may be empty).
    std::function<std::vector<std::string>()> candidates;
    // Told about a failed poll (the node and the failure); may be empty.
    std::function<void(const std::exception&)> poll_failed;
    // Run once a tick until it returns true (the start-up report, which
    // waits for the first ROM); may be empty.
    std::function<bool()> each_tick;
  };

  // Hooks on the real clock, a full sleep, and poll_status / refresh_work on
  // the given candidate list and pinned pool address.
  static Hooks real_hooks(std::vector<std::string>& candidate_nodes, std::string& pinned_pool_address);

  Supervisor(Clock::time_point start, Hooks hooks);

  // A status line (rate, shares, node) every `seconds`; 0: none.
  void set_status_interval(double seconds) { status_interval_ = seconds; }

  // Start-up found nothing to mine: start paused, the first new walk 5 s on.
  void start_paused(bool refused);

  // One tick: sleep, then rejections, poll, new work and display.
  void tick();

  // Ticks until g_running is cleared.
  void run();

  int status_failures() const { return status_failures_; }
  size_t rate_samples() const { return rate_window_.size(); }
  bool paused() const { return paused_; }
  Clock::time_point next_attempt() const { return next_attempt_; }

  // Delay before the n-th walk (0 = the first) while paused.
  static std::chrono::seconds retry_delay(int n);

 private:
  struct Sample {
    uint64_t attempts;
    double seconds;
  };

  static double seconds_between(Clock::time_point from, Clock::time_point to);
  void enter_pause(Clock::time_point now, bool refused);
  void walk_while_paused(Clock::time_point now);
  std::string tried_nodes() const;
  void status_line(Clock::time_point now);

  Hooks hooks_;
  Clock::time_point start_;
  Clock::time_point last_poll_;
  Clock::time_point last_display_;
  uint64_t last_attempts_ = 0;
  int status_failures_ = 0;
  std::deque<Sample> rate_window_;

  bool paused_ = false;
  bool refused_ = false;
  int retry_count_ = 0;
  Clock::time_point paused_since_;
  Clock::time_point next_attempt_;
  Clock::time_point last_pause_message_;
  bool each_tick_done_ = false;

  double status_interval_ = 0;
  Clock::time_point last_status_;
  uint64_t last_status_attempts_ = 0;
};
