/*
 * Turns the miner's live counters into rates and a copied report. ApiState::sample() feeds
 * record() one row of counts; snapshot() later reads rates and the curve back from that ring and
 * copies the rest of the shared state, and health_of() judges the copy alone. The ring helpers
 * index, window_start and rate_between take no lock: their caller must hold mu_, which one thread
 * cannot lock twice.
 */
#include "miner/api_snapshot.h"

#include "hash/velquor.h"
#include "miner/cli.h"
#include "platform/code_memory.h"
#include "miner/node_reports.h"

#include <algorithm>
#include <memory>

namespace {

// A sampler that wakes a little late must still find the sample one window
// back, not the one after it.
constexpr double WINDOW_SLACK_SECONDS = 0.5;

// Negative counts become 0 before the cast; -1 cast to size_t would be huge and end up as
// THREAD_STATS_SLOTS columns.
size_t per_thread_columns(int threads) {
  return std::min(static_cast<size_t>(std::max(threads, 0)), THREAD_STATS_SLOTS);
}

}  // namespace

// 900 one-second intervals need 901 samples, hence the extra slot. columns_ must stay declared
// before counts_ and highest_, whose sizes use it.
HashRateHistory::HashRateHistory(size_t threads)
    : columns_(std::min(threads, THREAD_STATS_SLOTS) + 1),
      times_(SECONDS_KEPT + 1, 0.0),
      counts_((SECONDS_KEPT + 1) * columns_, 0),
      highest_(columns_, 0.0) {}

// The newest sample sits just before next_. Adding slots first keeps the unsigned sum from
// wrapping: next_ = 2 and age = 5 give (2 + 901 - 1 - 5) % 901 = 897.
size_t HashRateHistory::index(size_t age) const {
  const size_t slots = SECONDS_KEPT + 1;
  return (next_ + slots - 1 - age) % slots;
}

size_t HashRateHistory::window_start(double window, size_t newest) const {
  if (filled_ < 2) return newest;
  // Walks back to the first sample at least 9.5 s old for a 10 s window: of samples 9.1 s and 10.1
  // s back it takes the second. A shorter history ends at its oldest sample.
  size_t age = 1;
  while (age + 1 < filled_ && times_[newest] - times_[index(age)] < window - WINDOW_SLACK_SECONDS) ++age;
  return index(age);
}

// Divides by the measured time, not the nominal window: 10400 attempts in 10.4 s give 1000 a
// second. A counter that went down gives 0, as the unsigned difference would wrap.
double HashRateHistory::rate_between(size_t column, size_t then, size_t newest) const {
  const double seconds = times_[newest] - times_[then];
  if (seconds <= 0) return 0;
  const uint64_t now_count = counts_[newest * columns_ + column];
  const uint64_t then_count = counts_[then * columns_ + column];
  return now_count >= then_count ? static_cast<double>(now_count - then_count) / seconds : 0;
}

void HashRateHistory::record(double seconds, const std::vector<uint64_t>& counts) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t slot = next_;
  times_[slot] = seconds;
  for (size_t c = 0; c < columns_; ++c) counts_[slot * columns_ + c] = c < counts.size() ? counts[c] : 0;
  // Moved on before the window lookups below, because index() counts back from next_ and would
  // otherwise miss the sample just written.
  next_ = (next_ + 1) % (SECONDS_KEPT + 1);
  filled_ = std::min(filled_ + 1, SECONDS_KEPT + 1);
  // The highest rate counts full windows only: the first seconds (the ROM
  // being built, the first batches not yet counted) would make any number.
  if (filled_ >= 2 && seconds - times_[index(filled_ - 1)] >= 10.0 - WINDOW_SLACK_SECONDS) {
    const size_t then = window_start(10.0, slot);
    for (size_t c = 0; c < columns_; ++c) highest_[c] = std::max(highest_[c], rate_between(c, then, slot));
  }
}

std::vector<HashRates> HashRateHistory::rates() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HashRates> out(columns_);
  if (filled_ == 0) return out;
  const size_t newest = index(0);
  const size_t then_10s = window_start(10.0, newest), then_60s = window_start(60.0, newest),
               then_15m = window_start(900.0, newest);
  for (size_t c = 0; c < columns_; ++c) {
    out[c].last_10s = rate_between(c, then_10s, newest);
    out[c].last_60s = rate_between(c, then_60s, newest);
    out[c].last_15m = rate_between(c, then_15m, newest);
    out[c].highest_10s = highest_[c];
  }
  return out;
}

std::vector<double> HashRateHistory::total_series(size_t step) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<double> out;
  if (step == 0) return out;
  // Neighbouring runs share a boundary sample. With 25 samples and step 10 the runs span ages 20
  // to 10 and 10 to 0; older samples fill no whole run and are left out.
  for (size_t age = 0; age + step < filled_; age += step) out.push_back(rate_between(0, index(age + step), index(age)));
  return std::vector<double>(out.rbegin(), out.rend());
}

ApiState::ApiState(MiningState& state, int threads)
    : state_(state),
      start_(std::chrono::steady_clock::now()), threads_(threads), history_(per_thread_columns(threads)) {}

// The counters are loaded one after another, not at one instant, so the thread columns need not
// add up exactly to the total.
void ApiState::sample() {
  std::vector<uint64_t> counts(history_.threads() + 1);
  counts[0] = state_.total_attempts.load();
  for (size_t t = 0; t < history_.threads(); ++t) counts[t + 1] = state_.thread_attempts[t].load();
  history_.record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(), counts);
}

ApiSnapshot ApiState::snapshot() const {
  ApiSnapshot s;
  s.version = VELQUOR_MINER_VERSION;
  {
    std::lock_guard<std::mutex> lock(payout_mu_);
    s.payout_address = payout_address_;
  }
  s.uptime_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  s.threads = threads_;
  s.simd = velquor_simd_path();
  s.lanes = velquor_batch_lanes();

  // Each lock on its own, and only for a copy.
  const std::shared_ptr<const Rom> rom = state_.rom_cache.any();
  // The shared pointer keeps this work alive while it is copied. With none published the defaults
  // stay: an empty node and has_work false.
  if (const std::shared_ptr<const PublishedWork> work = state_.work.current()) {
    s.node = work->node;
    s.has_work = !(work->work.index == 0 && work->work.previous_hash.empty());
    s.work_index = work->work.index;
    s.work_difficulty = work->work.difficulty;
    s.work_target = work->work.target;
  }
  s.hashes_total = state_.total_attempts.load();
  const size_t listed = history_.threads();
  s.thread_hashes.resize(listed);
  for (size_t t = 0; t < listed; ++t) s.thread_hashes[t] = state_.thread_attempts[t].load();
  const ShareStats& shares = state_.shares;
  s.accepted = shares.accepted.load();
  s.rejected = shares.rejected.load();
  s.stale = shares.stale.load();
  s.lost = shares.submit_failed.load();
  s.queued = shares.queued.load();
  s.resent = shares.resent.load();
  s.dropped_stale = shares.dropped_stale.load();
  s.blocks = shares.blocks.load();
  s.rejection_reasons = shares.rejection_reasons();
  const uint32_t pause = state_.pause.load();
  s.paused_by_user = (pause & PAUSE_BY_USER) != 0;
  s.paused_no_work = (pause & PAUSE_NO_WORK) != 0;
  s.paused_on_battery = (pause & PAUSE_ON_BATTERY) != 0;
  s.paused_user_active = (pause & PAUSE_USER_ACTIVE) != 0;

  // Outside every lock of the shared state from here on.
  const std::vector<HashRates> rates = history_.rates();
  s.rates = rates[0];
  s.thread_rates.assign(rates.begin() + 1, rates.end());
  s.rate_history = history_.total_series(ApiSnapshot::HISTORY_STEP_SECONDS);

  if (rom) {
    s.rom_bytes = rom->size();
    s.huge_page_bytes = rom->huge_page_bytes();
    // Held through the probe, so two snapshots taken at once do not both run it; the later one
    // finds the kept answer.
    std::lock_guard<std::mutex> lock(compiled_mu_);
    if (!compiled_) {
      // The compiled machine is admitted once per process: a probe buffer of
      // our own gets the answer the workers got.
      const CodeMemory code;
      compiled_ = velquor_compiled_in_use(code.code()) == 1;
    }
    s.compiled_machine = compiled_;
  }

  for (const NodeResult& r : state_.reports.results()) {
    ApiSnapshot::Node n{r.node, r.request, r.result, std::nullopt};
    if (!r.request.empty()) {
      n.unix_time = std::chrono::duration<double>(r.at.time_since_epoch()).count();
    }
    s.nodes.push_back(std::move(n));
  }
  s.node_failures = state_.reports.failures();
  s.process = read_process_stats();
  return s;
}

bool ApiState::keys_on() const { return state_.keys_on.load(); }

uint32_t ApiSnapshot::pause_bits() const {
  return (paused_by_user ? PAUSE_BY_USER : 0u) | (paused_no_work ? PAUSE_NO_WORK : 0u) |
         (paused_on_battery ? PAUSE_ON_BATTERY : 0u) | (paused_user_active ? PAUSE_USER_ACTIVE : 0u);
}

// The first match wins, so the order matters: a pause by the user answers 200 even when there is
// no work either, and missing threads are reported before missing work.
Health health_of(const ApiSnapshot& s) {
  // Paused by the user, or by the user's own rule (on battery, while someone
  // uses the machine): meant, not a fault.
  if (s.paused_by_user) return {200, "paused", "paused by the user"};
  if (s.paused_on_battery) return {200, "paused", "paused on battery power"};
  if (s.paused_user_active) return {200, "paused", "paused while the machine is in use"};
  if (s.threads <= 0) return {503, "no_threads", "no worker threads: nothing is mined"};
  if (!s.has_work || s.node.empty()) return {503, "no_work", "no node has handed out work yet"};
  if (s.paused_no_work) return {503, "no_work", "no work: no node hands out work that can be mined now"};
  return {200, "mining", "mining"};
}

void ApiState::set_payout_address(std::string address) {
  std::lock_guard<std::mutex> lock(payout_mu_);
  payout_address_ = std::move(address);
}

// fetch_or returns the bits from before, so pausing twice gives true, then false. The other pause
// bits stay as they are.
bool ApiState::pause() { return (state_.pause.fetch_or(PAUSE_BY_USER) & PAUSE_BY_USER) == 0; }

// Clears the user's bit alone: with the battery bit also set this returns true, yet the pause word
// is still not 0.
bool ApiState::resume() { return (state_.pause.fetch_and(~PAUSE_BY_USER) & PAUSE_BY_USER) != 0; }
