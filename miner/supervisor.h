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

#include "miner/mining_state.h"
#include "net/node_client.h"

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

  // What one chain-tip poll found: whether the tip moved (known even when the
  // poll failed afterwards), and whether it failed.
  struct PollOutcome {
    bool tip_moved = false;
    bool failed = false;
  };

  // The supervisor's contacts with the world, replaceable so that tests can
  // drive it tick by tick with a fake clock and fake nodes.
  struct Hooks {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // The chain-tip poll of the current node.
    std::function<PollOutcome()> poll;
    // A walk over the candidates for work, publishing what it finds.
    std::function<Refresh()> refresh;
    // The candidate nodes, for the pause message (may be empty).
    std::function<std::vector<std::string>()> candidates;
    // Run once a tick until it returns true (the start-up report, which
    // waits for the first ROM); may be empty.
    std::function<bool()> each_tick;
    // The terminal's width in columns, 0 when unknown (then 80); may be
    // empty.
    std::function<int()> width;
    // True once after the terminal was resized: the live line is drawn
    // again at once, to the new width. May be empty.
    std::function<bool()> resized;
  };

  Supervisor(MiningState& state, Clock::time_point start, Hooks hooks);

  // A status line (rate, shares, node) every `seconds`; 0: none.
  void set_status_interval(double seconds) { status_interval_ = seconds; }

  // Start-up found nothing to mine: start paused, the first new walk 5 s on.
  void start_paused(bool refused);

  // One tick: sleep, then rejections, poll, new work and display.
  void tick();

  // Ticks until the run ends (a stop request, or a thread that failed).
  void run();

  int status_failures() const { return status_failures_; }
  size_t rate_samples() const { return rate_window_.size(); }
  bool paused() const { return paused_; }
  Clock::time_point next_attempt() const { return next_attempt_; }
  // Time the workers spent paused, for whatever reason, up to the last tick.
  double paused_seconds() const { return paused_seconds_; }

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
  void draw_live_line(Clock::time_point now);
  // "paused: by the user, ...", empty while the workers mine.
  std::string pause_words() const;
  size_t width() const;

  MiningState& state_;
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

  double last_rate_ = 0;
  Clock::time_point last_tick_;
  double paused_seconds_ = 0;

  double status_interval_ = 0;
  Clock::time_point last_status_;
  uint64_t last_status_attempts_ = 0;
};
