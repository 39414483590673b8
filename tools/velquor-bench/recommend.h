// The thread count velquor-bench recommends after a sweep: the count with the
// best total rate, or a smaller one whose rate is within 2 % of the best.
// More threads than that buy next to nothing (shared caches and memory, or a
// hyper-thread sibling, are full) and take cores from everything else.
#pragma once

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
