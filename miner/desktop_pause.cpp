#include "miner/desktop_pause.h"

#include "miner/console.h"
#include "miner/pause_reasons.h"

#include <exception>
#include <string>

DesktopPause::DesktopPause(MiningState& state, std::unique_ptr<PowerSource> power, std::unique_ptr<IdleSource> idle,
                           int active_seconds)
    : state_(state), power_(std::move(power)), idle_(std::move(idle)), active_seconds_(active_seconds) {}

DesktopPause::~DesktopPause() { stop(); }

void DesktopPause::set(uint32_t bit, bool on, const char* paused_line, const char* resumed_line) {
  if (on) {
    if ((state_.pause.fetch_or(bit) & bit) == 0) console_printf("\n  %s\n", paused_line);
    return;
  }
  const uint32_t before = state_.pause.fetch_and(~bit);
  if ((before & bit) == 0) return;
  const uint32_t still = before & ~bit;
  if (still == 0) {
    console_printf("\n  %s -- mining resumed\n", resumed_line);
  } else {
    console_printf("\n  %s -- still %s\n", resumed_line, pause_text(still).c_str());
  }
}

void DesktopPause::check_power() {
  set(PAUSE_ON_BATTERY, power_->on_battery(), "paused: on battery -- the workers idle until the machine is on mains power",
      "on mains power again");
}

void DesktopPause::check_idle() {
  const IdleReading reading = idle_->read();
  if (!reading.known) {
    // The pause stays as it is: a source that fails once (a busy login
    // manager) must not start or stop mining.
    if (++idle_failures_ == FAILURES_REPORTED_AFTER) {
      console_printf("\n  warning: cannot tell how long the user has been idle (%s); the activity pause stays as it "
                     "is\n",
                     reading.problem.c_str());
    }
    return;
  }
  idle_failures_ = 0;
  const std::string paused = "paused: user active -- the workers idle until keyboard and mouse rest " +
                             std::to_string(active_seconds_) + " s";
  const std::string resumed = "keyboard and mouse at rest for " + std::to_string(active_seconds_) + " s";
  set(PAUSE_USER_ACTIVE, reading.idle_seconds < static_cast<double>(active_seconds_), paused.c_str(),
      resumed.c_str());
}

void DesktopPause::check() {
  if (power_) check_power();
  if (idle_) check_idle();
}

void DesktopPause::start(std::chrono::milliseconds interval) {
  if (!watching() || thread_.joinable()) return;
  thread_ = std::jthread([this, interval](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Sleeps the interval; a stop request wakes it at once.
      wake_.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      try {
        check();
      } catch (const std::exception& e) {
        state_.fail(std::string("the power and activity watch failed: ") + e.what());
        return;
      }
      lock.lock();
    }
  });
}

void DesktopPause::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}
