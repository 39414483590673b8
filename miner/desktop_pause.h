// The miner that yields to its machine's owner: --pause-on-battery idles the
// workers while the machine runs on battery, --pause-on-active while the
// user has touched keyboard or mouse within the last SECONDS. Each sets and
// clears its own pause bit (PAUSE_ON_BATTERY, PAUSE_USER_ACTIVE) and says so
// on the console; neither touches the user's pause of key p or the API, nor
// the supervisor's for want of work, so each pause lasts exactly as long as
// its own cause.
//
// The sources are looked at once before the workers start (check()), then
// every POLL_INTERVAL on a thread of this object's own, which stop() (or the
// destructor) ends and joins.
#pragma once

#include "miner/mining_state.h"
#include "platform/idle_source.h"
#include "platform/power_source.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class DesktopPause {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{2000};
  // A source that keeps failing is reported once, after this many reads in
  // a row, and again only after it has answered in between.
  static constexpr int FAILURES_REPORTED_AFTER = 3;

  // Either source may be null (its option not given). active_seconds: the
  // user counts as active while idle for less than this.
  DesktopPause(MiningState& state, std::unique_ptr<PowerSource> power, std::unique_ptr<IdleSource> idle,
               int active_seconds);
  ~DesktopPause();
  DesktopPause(const DesktopPause&) = delete;
  DesktopPause& operator=(const DesktopPause&) = delete;

  bool watching() const { return power_ || idle_; }

  // One look at the sources: the bits set or cleared, and the lines that say
  // so. Called by the thread once it runs; before start(), by the caller.
  void check();

  // check() every `interval` on the thread, until stop(). Throws
  // std::system_error when the thread cannot be started.
  void start(std::chrono::milliseconds interval = POLL_INTERVAL);
  void stop();

 private:
  void check_power();
  void check_idle();
  void set(uint32_t bit, bool on, const char* paused_line, const char* resumed_line);

  MiningState& state_;
  std::unique_ptr<PowerSource> power_;
  std::unique_ptr<IdleSource> idle_;
  int active_seconds_;
  int idle_failures_ = 0;  // reads in a row without an answer

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};
