// Fault harness: the real velquor-miner watched from outside (its hash-rate
// line, its messages, its resident memory) and a velquor-testnode that can be
// killed and brought back on the same port. Shared by the end-to-end fault
// tests and the soak driver.
#pragma once

#include "tests/support/console_output.h"
#include "tests/support/process.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fault_harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::sanitized_build;
using test_support::thread_sanitized_build;

// The miner's resident-memory allowance with the given number of worker
// threads, in KiB:
// - ROMs: the cache at its largest (three, and a fourth being built), and one
//   more for each worker, which keeps hashing with a ROM evicted under it
//   until it picks up new work (up to a 5-second submission later);
// - the self-test's own static ROM, which stays resident after start-up;
// - for each thread that can be waiting on a node (the workers and the
//   supervisor), one answer at the 8 MiB cap, which takes about four times
//   its size while it is gathered and parsed (and which the allocator may keep
//   afterwards for the next one);
// - 32 MiB for everything else (code, libraries, TLS, stacks).
// Under a sanitizer (shadow memory, quarantined frees) eight times as much:
// there it only catches growth without end.
constexpr long ROM_KIB = 32 * 1024;
long memory_bound_kib(int threads);

// A wallet written for one run.
struct MinerWallet {
  std::string dir;
  std::string name = "faults";
  std::string password = "fault injection 3";
  std::string address;
};
MinerWallet make_wallet(const std::string& dir);

// What the miner has printed so far, line by line.
struct MinerEvents {
  std::map<std::string, size_t> announces;  // by node URL
  std::vector<Clock::time_point> announce_times;
  std::map<std::string, size_t> rejections;  // by reason
  std::map<std::string, size_t> submit_failures;  // by message text
  size_t submit_failed = 0;
  // "[NODE] share not delivered: REASON -- N shares waiting, ..." by
  // "[NODE] REASON", and the "[NODE] taking shares again: ..." lines.
  std::map<std::string, size_t> shares_waiting;
  size_t shares_taken_again = 0;
  size_t blocks_closed = 0;
  size_t too_many_rejections = 0;
  size_t payee_changed = 0;   // "pool_miner_address changed mid-session"
  size_t payee_malformed = 0;
  size_t payee_pinned = 0;    // "mining is crediting pool address"
  std::vector<std::string> peers;  // every "discovered new peer" line, in order
  size_t paused = 0;   // "paused: ..." (nothing can be mined)
  std::vector<Clock::time_point> pause_times;
  size_t resumed = 0;  // "mining resumed after ..."
  std::vector<std::string> node_problems;  // "[NODE] no work: REASON" and the like, without the indent
  size_t announced(const std::string& url) const;  // announces of that node
  size_t total_announces() const;
  size_t total_rejections() const;
};

// velquor-miner with the wallet, the nodes and the thread count given. Its
// output is read only while one of the watch calls runs; keep calling them.
class WatchedMiner {
 public:
  WatchedMiner(const MinerWallet& wallet, const std::vector<std::string>& nodes, int threads);

  // Reads the output for the given time.
  void watch(std::chrono::milliseconds duration);
  // Reads the output until done() holds (asked five times a second, so that
  // a done() that asks a node does not keep the node busy) or the time is up;
  // true when it held.
  bool watch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // False once the process has ended; then exit_status() says how.
  bool running();
  std::optional<int> exit_status() const { return exit_status_; }

  const std::string& out() const { return child_.out(); }
  const std::string& err() const { return child_.err(); }
  const MinerEvents& events() const { return events_; }
  pid_t pid() const { return child_.pid(); }

  // Hash-rate lines seen, and the figures of the newest one.
  size_t rate_lines() const { return rate_lines_; }
  uint64_t shown_accepted() const { return shown_accepted_; }
  uint64_t shown_attempts() const { return shown_attempts_; }
  double shown_elapsed() const { return shown_elapsed_; }
  // The longest stretch without a hash-rate line since the first one, in
  // seconds: between two lines by the miner's own "elapsed" figure, and the
  // present silence by this side's clock.
  double longest_silence() const;
  // Processor time the miner has used so far (user and system), in seconds.
  double cpu_seconds() const;
  // Resident memory in KiB: the peak (VmHWM) and the newest reading (VmRSS).
  long peak_kib() const { return peak_kib_; }
  long rss_kib() const { return rss_kib_; }

  // A short account for failure messages: health figures and the output's tail.
  std::string describe() const;

  void kill() { child_.terminate(); }

 private:
  void observe();
  void scan_lines();
  void scan_rate_lines();
  void sample_memory();

  test_support::Child child_;
  std::optional<int> exit_status_;
  const Clock::time_point started_ = Clock::now();
  size_t line_pos_ = 0;
  size_t rate_pos_ = 0;
  size_t rate_lines_ = 0;
  uint64_t shown_accepted_ = 0;
  uint64_t shown_attempts_ = 0;
  double shown_elapsed_ = -1;
  double longest_gap_ = 0;
  Clock::time_point last_rate_seen_{};
  Clock::time_point last_memory_sample_{};
  long peak_kib_ = 0;
  long rss_kib_ = 0;
  MinerEvents events_;
};

// Share counters summed over every life of a node.
struct ShareTotals {
  uint64_t submits = 0, valid = 0, invalid = 0, stale = 0, refused = 0, blocks = 0, work_served = 0;
  std::string last_invalid_reason;
};

// A loopback port kept bound (never listening) while its node is down, so that
// no other test's port probe and no outgoing connection takes it meanwhile.
class PortHold {
 public:
  PortHold() = default;
  explicit PortHold(int port);
  PortHold(PortHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PortHold& operator=(PortHold&& other) noexcept;
  ~PortHold() { release(); }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// velquor-testnode on 127.0.0.1 that can be killed and started again on the
// same port with the same options.
class RestartableNode {
 public:
  explicit RestartableNode(std::vector<std::string> args, const test_support::ServerCertificate* cert = nullptr);

  const std::string& url() const { return url_; }
  const std::string& https_url() const { return https_url_; }
  bool up() const { return node_ != nullptr; }

  nlohmann::json control(const nlohmann::json& request) const;
  nlohmann::json stats() const;
  // This life's counters plus those of every earlier life.
  ShareTotals totals() const;

  // Ends the node at once (SIGKILL). Shares are held back first, so that its
  // counters can be read completely before it goes.
  void kill();
  // Starts it again on the same port. A share is checked only against work
  // the node has handed out in this life, so one that arrived first would be
  // counted as invalid though it fits: shares are held back until the work is
  // on record. `records` are control objects that set up work the miner may
  // still hold (see record_of), oldest first, the last one becoming the
  // node's current work; each is handed out once. Without them, the node's
  // start-up work is.
  void restart(const std::vector<nlohmann::json>& records = {});

 private:
  void start(const std::vector<std::string>& extra);
  void hand_out_work() const;
  std::vector<std::string> args_;
  const test_support::ServerCertificate* cert_;
  int port_ = 0;
  int https_port_ = 0;
  std::string url_;
  std::string https_url_;
  std::unique_ptr<test_support::TestNode> node_;
  PortHold hold_, https_hold_;
  ShareTotals earlier_;
};

// The control object that makes a node hand out the given "/work" answer again
// (the options it was started with providing the rest).
nlohmann::json record_of(const nlohmann::json& work_answer);

// A port below the kernel's ephemeral range that no socket is bound to now, so
// that outgoing connections do not take it while a node is down.
int free_fixed_port();

using test_support::count_of;

}  // namespace fault_harness
