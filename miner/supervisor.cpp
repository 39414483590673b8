#include "miner/supervisor.h"

#include "miner/console.h"
#include "miner/console_text.h"
#include "miner/pause_reasons.h"
#include "net/failure_reason.h"

#include <cstdio>
#include <mutex>

namespace {

// How many candidates the pause message names before it just counts.
constexpr size_t NODES_NAMED = 3;
// The pause message is repeated at most this often while it stays paused.
constexpr double PAUSE_REMINDER_SECONDS = 60.0;

}  // namespace

Supervisor::Supervisor(MiningState& state, Clock::time_point start, Hooks hooks)
    : state_(state),
      hooks_(std::move(hooks)),
      start_(start),
      last_poll_(start),
      last_display_(start),
      last_status_(start) {}

std::chrono::seconds Supervisor::retry_delay(int n) {
  static constexpr int kDelays[] = {5, 10, 20, 30};
  constexpr int last = static_cast<int>(sizeof kDelays / sizeof kDelays[0]) - 1;
  return std::chrono::seconds(kDelays[n < 0 ? 0 : n > last ? last : n]);
}

double Supervisor::seconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1000000000.0;
}

std::string Supervisor::tried_nodes() const {
  const std::vector<std::string> nodes = hooks_.candidates ? hooks_.candidates() : std::vector<std::string>{};
  if (nodes.empty()) return "no candidate nodes";
  std::string text = "tried ";
  for (size_t i = 0; i < nodes.size() && i < NODES_NAMED; ++i) {
    if (i > 0) text += ", ";
    text += console_text(without_password(nodes[i]).substr(0, 200));
  }
  if (nodes.size() > NODES_NAMED) text += " and " + std::to_string(nodes.size() - NODES_NAMED) + " more";
  return text;
}

void Supervisor::start_paused(bool refused) { enter_pause(hooks_.now(), refused); }

void Supervisor::enter_pause(Clock::time_point now, bool refused) {
  paused_ = true;
  refused_ = refused;
  retry_count_ = 0;
  paused_since_ = now;
  next_attempt_ = now + retry_delay(0);
  last_pause_message_ = now;
  // Shares found on work no node takes any more are lost: hashing it would
  // only be heat.
  state_.pause.fetch_or(PAUSE_NO_WORK);
  console_printf("\n  paused: %s (%s) -- workers idle, next attempt in %lld s\n",
                 refused ? "the work on offer was refused" : "no node has work that can be mined",
                 tried_nodes().c_str(), static_cast<long long>(retry_delay(0).count()));
}

void Supervisor::walk_while_paused(Clock::time_point now) {
  const Refresh result = hooks_.refresh();
  if (result == Refresh::Published) {
    paused_ = false;
    status_failures_ = 0;
    last_poll_ = now;
    state_.pause.fetch_and(~PAUSE_NO_WORK);
    console_printf("\n  mining resumed after %.0f s paused\n", seconds_between(paused_since_, hooks_.now()));
    return;
  }
  refused_ = result == Refresh::Refused;
  ++retry_count_;
  const std::chrono::seconds delay = retry_delay(retry_count_);
  // Counted from the end of this walk, which may have waited on slow nodes.
  const Clock::time_point walked = hooks_.now();
  next_attempt_ = walked + delay;
  if (seconds_between(last_pause_message_, walked) >= PAUSE_REMINDER_SECONDS) {
    last_pause_message_ = walked;
    console_printf("\n  still paused after %.0f s: %s (%s) -- next attempt in %lld s\n",
                   seconds_between(paused_since_, walked),
                   refused_ ? "the work on offer was refused" : "no node has work that can be mined",
                   tried_nodes().c_str(), static_cast<long long>(delay.count()));
  }
}

void Supervisor::tick() {
  hooks_.sleep(SUPERVISOR_TICK);
  const Clock::time_point now = hooks_.now();  // serves every step of this tick

  if (paused_) {
    if (now >= next_attempt_) walk_while_paused(now);
  } else {
    bool new_work = false;
    const bool poll_due = seconds_between(last_poll_, now) >= POLL_INTERVAL_SECONDS;

    // A node's answer to a share said its work is over: a closed block, or
    // a stale rejection. No need to wait for the poll to notice.
    if (state_.new_work_wanted.exchange(false)) new_work = true;

    if (state_.shares.consecutive_rejections.load() > REJECTION_THRESHOLD) {
      console_printf(
          "\n  too many consecutive rejections -- work is likely stale (/status didn't catch it), "
          "requesting new work anyway.\n");
      state_.shares.consecutive_rejections.exchange(0);
      new_work = true;
    }

    if (poll_due) {
      const PollOutcome poll = hooks_.poll();
      last_poll_ = now;
      if (poll.tip_moved) new_work = true;
      if (poll.failed) {
        ++status_failures_;
        if (status_failures_ >= FAILED_POLLS_FOR_NEW_WORK) new_work = true;
      } else if (!new_work) {
        status_failures_ = 0;
      }
    }

    if (new_work) {
      // The node stopped answering and no other has work: nothing can be
      // mined. A walk after a moved tip or rejections that finds nothing
      // leaves the workers on the work they have.
      const bool node_silent = status_failures_ >= FAILED_POLLS_FOR_NEW_WORK;
      const Refresh result = hooks_.refresh();
      status_failures_ = 0;
      // Whatever the walk found, a request that came in while it ran is
      // answered by it.
      state_.new_work_wanted.store(false);
      if (result == Refresh::Refused || (result == Refresh::NoWork && node_silent)) {
        enter_pause(hooks_.now(), result == Refresh::Refused);
      }
    }
  }

  if (!each_tick_done_ && hooks_.each_tick) each_tick_done_ = hooks_.each_tick();

  if (seconds_between(last_display_, now) >= DISPLAY_INTERVAL_SECONDS) {
    const uint64_t attempts = state_.total_attempts.load();
    rate_window_.push_back({attempts - last_attempts_, seconds_between(last_display_, now)});
    if (rate_window_.size() > RATE_WINDOW_SAMPLES) rate_window_.pop_front();
    uint64_t window_attempts = 0;
    double window_seconds = 0.0;
    for (const Sample& sample : rate_window_) {
      window_attempts += sample.attempts;
      window_seconds += sample.seconds;
    }
    const double rate = window_seconds > 0.0 ? static_cast<double>(window_attempts) / window_seconds : 0.0;
    console_live_printf(
        "\r  mining... %10.0f H/s | attempts: %12llu | accepted shares: %6llu | elapsed: %5.0fs   ", rate,
        static_cast<unsigned long long>(attempts), static_cast<unsigned long long>(state_.shares.accepted.load()),
        seconds_between(start_, now));
    last_display_ = now;
    last_attempts_ = attempts;
  }

  if (status_interval_ > 0 && seconds_between(last_status_, now) >= status_interval_) status_line(now);
}

void Supervisor::status_line(Clock::time_point now) {
  const uint64_t attempts = state_.total_attempts.load();
  const double seconds = seconds_between(last_status_, now);
  const double rate = seconds > 0 ? static_cast<double>(attempts - last_status_attempts_) / seconds : 0.0;
  std::string state = pause_text(state_.pause.load());
  if (state.empty()) {
    const std::shared_ptr<const PublishedWork> work = state_.work.current();
    state = !work ? "no node yet" : "node: " + console_text(without_password(work->node).substr(0, 200));
  }
  console_printf(
      "\n  status: %.0f H/s over %.0f s | attempts: %llu | shares: %llu accepted, %llu rejected (%llu stale), "
      "%llu lost | blocks: %llu | %s\n",
      rate, seconds, static_cast<unsigned long long>(attempts), static_cast<unsigned long long>(state_.shares.accepted.load()),
      static_cast<unsigned long long>(state_.shares.rejected.load()),
      static_cast<unsigned long long>(state_.shares.stale.load()),
      static_cast<unsigned long long>(state_.shares.submit_failed.load()),
      static_cast<unsigned long long>(state_.shares.blocks.load()),
      state.c_str());
  last_status_ = now;
  last_status_attempts_ = attempts;
}

void Supervisor::run() {
  while (state_.running.load()) tick();
}
