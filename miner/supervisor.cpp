#include "miner/supervisor.h"

#include "miner/console.h"
#include "miner/console_text.h"
#include "miner/live_line.h"
#include "miner/pause_reasons.h"
#include "net/failure_reason.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>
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
      last_tick_(start),
      last_status_(start) {}

size_t Supervisor::width() const {
  const int columns = hooks_.width ? hooks_.width() : 0;
  if (columns <= 0) return 80;
  // Narrower than any useful line: drawn as for 20 columns.
  return columns < 20 ? 20 : columns > 1000 ? 1000 : static_cast<size_t>(columns);
}

std::string Supervisor::pause_words() const {
  const uint32_t pause = state_.pause.load();
  // Refused work is a reason of its own, told apart from no work at all.
  if ((pause & PAUSE_NO_WORK) != 0 && refused_) {
    const std::string others = pause_text(pause & ~PAUSE_NO_WORK);  // "paused: ..." or empty
    return "paused: " + (others.empty() ? std::string() : others.substr(8) + ", ") + "the work on offer was refused";
  }
  return pause_text(pause);
}

void Supervisor::draw_live_line(Clock::time_point now) {
  LiveFigures figures;
  figures.rate = last_rate_;
  figures.paused = pause_words();
  figures.accepted = state_.shares.accepted.load();
  figures.rejected = state_.shares.rejected.load();
  figures.attempts = state_.total_attempts.load();
  figures.elapsed_seconds = seconds_between(start_, now);
  if (const std::shared_ptr<const PublishedWork> work = state_.work.current()) {
    figures.node = console_text(without_password(work->node).substr(0, 200));
  }
  const size_t columns = width();
  console_live_printf("\r%s", live_line(figures, columns).c_str());
}

// An index outside the table is clamped: -1 gives 5 s, 2 gives 20 s and 9 gives 30 s.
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
  // Paused time, a tick at a time: whatever paused the workers, the run's
  // average is taken over the time they mined.
  if (state_.pause.load() != 0) paused_seconds_ += seconds_between(last_tick_, now);
  last_tick_ = now;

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
    last_rate_ = window_seconds > 0.0 ? static_cast<double>(window_attempts) / window_seconds : 0.0;
    draw_live_line(now);
    last_display_ = now;
    last_attempts_ = attempts;
  } else if (hooks_.resized && hooks_.resized()) {
    draw_live_line(now);
  }

  if (status_interval_ > 0 && seconds_between(last_status_, now) >= status_interval_) status_line(now);
}

void Supervisor::status_line(Clock::time_point now) {
  const uint64_t attempts = state_.total_attempts.load();
  const double seconds = seconds_between(last_status_, now);
  const double rate = seconds > 0 ? static_cast<double>(attempts - last_status_attempts_) / seconds : 0.0;
  std::string where = pause_words();
  if (where.empty()) {
    const std::shared_ptr<const PublishedWork> work = state_.work.current();
    where = !work ? "no node yet" : "node: " + console_text(without_password(work->node).substr(0, 200));
  }
  auto u = [](uint64_t v) { return std::to_string(v); };
  char head[96];
  std::snprintf(head, sizeof head, "status: %.0f H/s over %.0f s", rate, seconds);
  const std::vector<std::string> fields = {
      head,
      u(state_.shares.accepted.load()) + " accepted, " + u(state_.shares.rejected.load()) + " rejected",
      u(state_.shares.stale.load()) + " stale, " + u(state_.shares.submit_failed.load()) + " lost",
      where,
      "blocks: " + u(state_.shares.blocks.load()),
      "attempts: " + u(attempts),
  };
  // On a terminal the line is cut to its width (after the stamp); a log
  // keeps it whole.
  const size_t columns = console_mode() == ConsoleMode::Terminal
                             ? std::max<size_t>(width() - 1 - std::min(width() - 1, CONSOLE_STAMP_COLUMNS), 20)
                             : SIZE_MAX;
  console_printf("\n%s\n", fit_fields(fields, columns).c_str());
  last_status_ = now;
  last_status_attempts_ = attempts;
}

void Supervisor::run() {
  while (state_.running.load()) tick();
}
