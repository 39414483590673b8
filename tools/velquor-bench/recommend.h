// The thread count velquor-bench recommends after a sweep: the count with the
// best total rate, or a smaller one whose rate is within 2 % of the best.
// More threads than that buy next to nothing (shared caches and memory, or a
// hyper-thread sibling, are full) and take cores from everything else.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

struct SweepPoint {
  int threads = 0;
  double rate = 0;  // total hashes/s, the median of its runs
};

inline constexpr double RECOMMEND_WITHIN = 0.02;

// 0 when nothing was measured.
inline int recommended_threads(const std::vector<SweepPoint>& points) {
  double best = 0;
  for (const SweepPoint& p : points) best = p.rate > best ? p.rate : best;
  int chosen = 0;
  for (const SweepPoint& p : points) {
    if (p.rate > 0 && p.rate >= best * (1 - RECOMMEND_WITHIN) && (chosen == 0 || p.threads < chosen)) chosen = p.threads;
  }
  return chosen;
}

// The thread counts of a sweep up to n: 1, 2, 4, ... below n, then n, and the
// count of physical cores when the host has fewer cores than hardware threads
// and n is above it. On a host with two hardware threads a core the sweep then
// measures one worker a core against two, so the recommendation shows which
// pays there: the sibling shares the core's caches and its vector units, and
// the hash is bound by both.
inline std::vector<int> sweep_levels(int n, std::optional<unsigned> cores = std::nullopt,
                                     unsigned hardware_threads = 0) {
  std::vector<int> levels;
  for (int t = 1; t < n; t *= 2) levels.push_back(t);
  const bool shared_cores = cores && *cores > 0 && hardware_threads > *cores;
  if (shared_cores && int(*cores) < n) levels.push_back(int(*cores));
  levels.push_back(n);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}
