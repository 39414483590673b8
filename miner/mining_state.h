// The state the miner's threads share, as objects that own it: the published
// work, the share statistics, the attempt counters, the ROM cache, the pause
// and what the node reports said. One MiningState is built for a run and
// handed by reference to the workers, the submitter, the supervisor and the
// monitoring API; a test builds its own.
//
// Locking: the board's and the reasons' mutexes guard only their own members
// and are held for a copy at most; the ROM cache's mutex is held while a ROM
// is built. No thread holds two of them at once and none is held across a
// network request. Counters are atomics, changed without locks.
#pragma once

#include "miner/node_reports.h"
#include "miner/tunables.h"
#include "protocol/rom_cache.h"
#include "protocol/work.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One unit of work as it was published: the work, the node that handed it
// out and the generation it was published as. Immutable once published, so
// every thread reads it without a lock through its own reference, and a
// share carries the one it was found on.
struct PublishedWork {
  Work work;
  std::string node;
  uint64_t generation = 0;
};

// The current work. Workers look at the generation once a batch (an atomic
// read) and take the new snapshot only when it has changed.
class WorkBoard {
 public:
  // Publishes the work of the node as the next generation.
  std::shared_ptr<const PublishedWork> publish(std::string node, Work work);
  // Null until the first publication.
  std::shared_ptr<const PublishedWork> current() const;
  uint64_t work_generation() const { return work_generation_.load(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PublishedWork> published_;  // under mu_
  std::atomic<uint64_t> work_generation_{0};
};

// What became of the shares: the verdicts' counters and the rejection reasons.
class ShareStats {
 public:
  static constexpr size_t REJECTION_REASONS_KEPT = 16;

  std::atomic<uint64_t> accepted{0};  // closed blocks count here too
  std::atomic<uint64_t> blocks{0};
  std::atomic<int32_t> consecutive_rejections{0};
  std::atomic<uint64_t> rejected{0};  // every share the node refused, stale ones among them
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> submit_failed{0};  // lost: not delivered, or no verdict understood
  // Shares waiting in the submitter's queue (behind one its node did not
  // take, during an outage), how often one was sent again, and those dropped
  // unsent because their work went stale while they waited.
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> dropped_stale{0};

  // Counts a refused share under its reason (a reason that says "stale" also
  // counts as stale). Keeps at most REJECTION_REASONS_KEPT reasons; later new
  // ones count as "other".
  void note_rejected(const std::string& reason);
  std::vector<std::pair<std::string, uint64_t>> rejection_reasons() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> reasons_;  // under mu_
};

// Why the workers do not hash (bits; 0 while they mine). They look once a
// batch and sleep in NO_WORK_SLEEP steps while any bit is set.
inline constexpr uint32_t PAUSE_NO_WORK = 1;  // no node has work that can be mined
inline constexpr uint32_t PAUSE_BY_USER = 2;  // the user asked (key p, or the API)
inline constexpr uint32_t PAUSE_ON_BATTERY = 4;   // --pause-on-battery, and the machine is on battery
inline constexpr uint32_t PAUSE_USER_ACTIVE = 8;  // --pause-on-active, and the user is at the machine
// Each bit is set and cleared by its own cause alone: resuming the user's
// pause leaves a battery pause on, and mains power does not end the user's.
// The texts that say why are in miner/pause_reasons.h.


struct MiningState {
  explicit MiningState(size_t rom_size = ROM_SIZE, RomCache::Builder builder = velquor_build_rom)
      : rom_cache(rom_size, builder) {}
  MiningState(const MiningState&) = delete;
  MiningState& operator=(const MiningState&) = delete;

  WorkBoard work;
  RomCache rom_cache;
  ShareStats shares;
  NodeReports reports;

  std::atomic<uint64_t> total_attempts{0};
  // Attempts counted by each worker (same flushes as the total); workers
  // beyond the table count only in the total.
  std::array<std::atomic<uint64_t>, THREAD_STATS_SLOTS> thread_attempts{};
  std::atomic<uint32_t> pause{0};
  // True while the p and r keys are read from a terminal: messages about a
  // pause name them only then.
  std::atomic<bool> keys_on{false};

  // Set when a node's answer to a share says its work is over (a closed
  // block, a stale rejection): the supervisor wakes, and fetches new work
  // without waiting for its poll.
  std::atomic<bool> new_work_wanted{false};
  void want_new_work();
  // The supervisor's sleep between ticks: the whole duration, unless new work
  // is wanted or the run ends first.
  void sleep_unless_news(std::chrono::nanoseconds duration);

  // The run ends when this is cleared: by a stop request, or by a thread
  // that failed (fail()).
  std::atomic<bool> running{true};

  // Ends the run (a stop request); the supervisor wakes at once.
  void end_run();
  // Records the first failure of a thread and ends the run.
  void fail(const std::string& cause);
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex failure_mu_;
  std::optional<std::string> failure_;  // under failure_mu_
  std::mutex news_mu_;
  std::condition_variable news_cv_;
};

// Sleeps the whole duration, sleeping again for the rest after an interruption.
void sleep_full(std::chrono::nanoseconds duration);
