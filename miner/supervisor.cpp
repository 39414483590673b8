#include "miner/supervisor.h"

#include "miner/shared_state.h"
#include "net/selection.h"

#include <cstdio>

Supervisor::Hooks Supervisor::real_hooks(std::vector<std::string>& candidate_nodes,
                                         std::string& pinned_pool_address) {
  Hooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [](std::chrono::nanoseconds duration) { sleep_full(duration); };
  hooks.poll = [&candidate_nodes](bool* tip_moved) { return poll_status(candidate_nodes, tip_moved); };
  hooks.refresh = [&candidate_nodes, &pinned_pool_address] {
    return refresh_work(candidate_nodes, pinned_pool_address, RefreshForm::Supervisor);
  };
  return hooks;
}

Supervisor::Supervisor(Clock::time_point start, Hooks hooks)
    : hooks_(std::move(hooks)), start_(start), last_poll_(start), last_display_(start) {}

double Supervisor::seconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1000000000.0;
}

void Supervisor::tick() {
  hooks_.sleep(SUPERVISOR_TICK);
  const Clock::time_point now = hooks_.now();  // serves every step of this tick
  bool new_work = false;
  const bool poll_due = seconds_between(last_poll_, now) >= POLL_INTERVAL_SECONDS;

  if (g_consecutive_rejections.load() > REJECTION_THRESHOLD) {
    std::printf(
        "\n  too many consecutive rejections -- work is likely stale (/status didn't catch it), "
        "requesting new work anyway.\n");
    std::fflush(stdout);
    g_consecutive_rejections.exchange(0);
    new_work = true;
  }

  if (poll_due) {
    bool tip_moved = false;
    try {
      if (hooks_.poll(&tip_moved)) new_work = true;
      last_poll_ = now;
      if (!new_work) status_failures_ = 0;
    } catch (...) {
      // A failed poll is counted, not reported.
      ++status_failures_;
      last_poll_ = now;
      if (tip_moved) new_work = true;
      if (status_failures_ >= FAILED_POLLS_FOR_NEW_WORK) new_work = true;
    }
  }

  if (new_work) {
    hooks_.refresh();
    status_failures_ = 0;
  }

  if (seconds_between(last_display_, now) >= DISPLAY_INTERVAL_SECONDS) {
    const uint64_t attempts = g_total_attempts.load();
    rate_window_.push_back({attempts - last_attempts_, seconds_between(last_display_, now)});
    if (rate_window_.size() > RATE_WINDOW_SAMPLES) rate_window_.pop_front();
    uint64_t window_attempts = 0;
    double window_seconds = 0.0;
    for (const Sample& sample : rate_window_) {
      window_attempts += sample.attempts;
      window_seconds += sample.seconds;
    }
    const double rate = window_seconds > 0.0 ? static_cast<double>(window_attempts) / window_seconds : 0.0;
    std::printf("\r  mining... %10.0f H/s | attempts: %12llu | accepted shares: %6llu | elapsed: %5.0fs   ",
                rate, static_cast<unsigned long long>(attempts),
                static_cast<unsigned long long>(g_accepted.load()), seconds_between(start_, now));
    std::fflush(stdout);
    last_display_ = now;
    last_attempts_ = attempts;
  }
}

void Supervisor::run() {
  for (;;) tick();
}
