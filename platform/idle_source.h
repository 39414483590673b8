// How long the user has left keyboard and mouse alone: what
// --pause-on-active asks before every poll. A small interface, so that the
// miner's pause logic is tested with a source of the test's own.
//
// Windows asks GetLastInputInfo (the input of the miner's own session).
// Linux asks the login manager: systemd-logind's idle hint for the user,
// read with busctl, which this runs with fixed arguments, bounded in time
// and output. The hint is set by the desktop after its own idle delay (and
// for text consoles from the terminal's last use), so the miner resumes
// SECONDS after the desktop has called the user idle, not after the last
// key. Where neither is to be had, system_idle_source says why.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct IdleReading {
  bool known = false;        // false: `problem` says why there is no answer
  double idle_seconds = 0;   // since the last input (known only)
  std::string problem;
};

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual IdleReading read() = 0;
};

// An idle time no input has ended: the hint says idle without saying since when.
inline constexpr double IDLE_FOREVER_SECONDS = 1e12;

// Reads busctl's answer to
//   get-property ... org.freedesktop.login1.User IdleHint IdleSinceHintMonotonic
// ("b true" or "b false", then "t" and microseconds of CLOCK_MONOTONIC, one a
// line) against the monotonic clock now, in microseconds. Not idle: 0 s.
IdleReading logind_idle_from(std::string_view answer, uint64_t now_monotonic_us);

// The login manager's idle hint through the busctl program at `busctl`.
// Each read runs it once: killed after TIME_LIMIT, its output cut at
// OUTPUT_LIMIT bytes (both then a problem, not an answer).
class LogindIdle : public IdleSource {
 public:
  static constexpr std::chrono::milliseconds TIME_LIMIT{2000};
  static constexpr size_t OUTPUT_LIMIT = 4096;

  explicit LogindIdle(std::string busctl) : busctl_(std::move(busctl)) {}
  IdleReading read() override;

 private:
  std::string busctl_;
};

// The system's source, or null with `why_not` saying why there is none:
// GetLastInputInfo on Windows; on Linux busctl from /usr/bin or /bin, asked
// once here to see that the login manager answers.
std::unique_ptr<IdleSource> system_idle_source(std::string& why_not);
