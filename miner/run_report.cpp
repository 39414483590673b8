#include "miner/run_report.h"

#include "hash/velquor.h"
#include "miner/console.h"
#include "miner/console_text.h"
#include "miner/pause_reasons.h"
#include "platform/code_memory.h"
#include "platform/os_words.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace {

constexpr size_t THREADS_LISTED = 64;

// uint64_t is not the same type on every platform; the cast makes it match %llu.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The fraction is dropped from one minute up: 3725.8 gives "1h 02m 05s", 75 gives "1m 15s", but
// 12.34 gives "12.3 s".
std::string duration_text(double seconds) {
  const long long total = static_cast<long long>(seconds);
  char text[64];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", total / 3600, total / 60 % 60, total % 60);
  } else if (total >= 60) {
    std::snprintf(text, sizeof text, "%lldm %02llds", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

}  // namespace

void NodesUsed::add(const std::string& node) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) return;
  if (nodes_.size() < KEPT) {
    nodes_.push_back(node);
  } else {
    ++more_;
  }
}

std::string NodesUsed::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (nodes_.empty()) return "none";
  std::string text;
  for (const std::string& node : nodes_) {
    if (!text.empty()) text += ", ";
    text += console_text(without_password(node).substr(0, 200));
  }
  if (more_ > 0) text += " and " + std::to_string(more_) + " more";
  return text;
}

bool print_hashing_report_when_ready(const MiningState& state) {
  const std::shared_ptr<const Rom> rom = state.rom_cache.any();
  if (!rom) return false;
  // The workers' compiled machine: admitted once per process, so a probe
  // buffer of our own gives the same answer they get.
  const CodeMemory code;
  const bool compiled = velquor_compiled_in_use(code.code()) == 1;
  const std::optional<size_t> huge = rom->huge_page_bytes();
  std::string pages = "unknown";
  if (huge) {
    pages = std::to_string(*huge >> 20) + " of " + std::to_string(rom->size() >> 20) + " MiB";
  }
  console_printf("\n  hashing: %s kernel, %u lanes | compiled machine: %s | %s: %s\n", velquor_simd_path(),
                 velquor_batch_lanes(), compiled ? "yes" : "no", LARGE_PAGES_LABEL, pages.c_str());
  return true;
}

ThreadRates::ThreadRates(const MiningState& state, int thread_count)
    : state_(state),
      thread_count_(std::max(0, std::min<int>(thread_count, static_cast<int>(THREAD_STATS_SLOTS)))),
      last_(std::chrono::steady_clock::now()),
      last_counts_(static_cast<size_t>(thread_count_), 0) {}

void ThreadRates::print() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  std::string text = "\n  hash rate per thread over the last " + duration_text(seconds) + ":\n";
  double sum = 0;
  for (int t = 0; t < thread_count_; ++t) {
    const uint64_t count = state_.thread_attempts[static_cast<size_t>(t)].load();
    const double rate = seconds > 0 ? static_cast<double>(count - last_counts_[static_cast<size_t>(t)]) / seconds : 0;
    last_counts_[static_cast<size_t>(t)] = count;
    sum += rate;
    if (static_cast<size_t>(t) < THREADS_LISTED) {
      char line[128];
      std::snprintf(line, sizeof line, "    thread %3d: %10.0f H/s | attempts: %12llu\n", t, rate, ull(count));
      text += line;
    }
  }
  if (static_cast<size_t>(thread_count_) > THREADS_LISTED) {
    text += "    (" + std::to_string(thread_count_ - static_cast<int>(THREADS_LISTED)) + " more threads)\n";
  }
  char total[128];
  std::snprintf(total, sizeof total, "    all %4d:  %10.0f H/s\n", thread_count_, sum);
  text += total;
  if (const std::string paused = pause_text(state_.pause.load()); !paused.empty()) {
    text += "    (the workers are " + paused + ")\n";
  }
  last_ = now;
  console_printf("%s", text.c_str());
}

void print_share_summary(const MiningState& state) {
  const ShareStats& s = state.shares;
  std::string text = "\n  shares: " + std::to_string(s.accepted.load()) + " accepted, " +
                     std::to_string(s.rejected.load()) + " rejected (" + std::to_string(s.stale.load()) +
                     " stale), " + std::to_string(s.submit_failed.load()) + " lost | blocks: " +
                     std::to_string(s.blocks.load()) + "\n";
  for (const auto& [reason, count] : s.rejection_reasons()) {
    text += "    rejected " + std::to_string(count) + "x: " + console_text(reason) + "\n";
  }
  console_printf("%s", text.c_str());
}

void print_stop_summary(const MiningState& state, const std::string& stopped_by, double run_seconds,
                        double paused_seconds, const NodesUsed& nodes) {
  const ShareStats& s = state.shares;
  const uint64_t hashes = state.total_attempts.load();
  const double mining_seconds = std::max(0.0, run_seconds - std::max(0.0, paused_seconds));
  const double average = mining_seconds > 0 ? static_cast<double>(hashes) / mining_seconds : 0;
  // Under a second of pause is the tick's own grain, not worth a word.
  const std::string paused =
      paused_seconds >= 1 ? " (paused for " + duration_text(std::min(paused_seconds, run_seconds)) + ")" : "";
  console_printf(
      "\n  stopped by %s after %s: %llu hashes, average %.0f H/s while mining%s\n"
      "  shares: %llu accepted, %llu rejected (%llu stale), %llu lost | blocks: %llu\n"
      "  nodes used: %s\n",
      stopped_by.c_str(), duration_text(run_seconds).c_str(), ull(hashes), average, paused.c_str(), ull(s.accepted.load()),
      ull(s.rejected.load()), ull(s.stale.load()), ull(s.submit_failed.load()), ull(s.blocks.load()),
      nodes.text().c_str());
}
