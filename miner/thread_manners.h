// How the worker threads behave on a shared machine: their names (as `top -H`
// and debuggers show them), a lower scheduling priority, and the processors
// they run on. The one place with the platform's thread calls; a POSIX and a
// Windows branch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int MAX_CPU_PRIORITY_LEVEL = 5;
inline constexpr int MAX_CPU_INDEX = 1023;

struct WorkerManners {
  // 0 leaves the priority as the miner was started with; 1 to 5 lower it
  // step by step, 5 being the lowest the system has (nice 19; Windows: idle).
  int priority_level = 0;
  // Worker i runs on cpus[i % cpus.size()]; empty: wherever the system likes.
  std::vector<int> cpus;
};

// Set once, before the first worker starts.
void set_worker_manners(const WorkerManners& manners);

// Run by each worker on its own thread before it mines: applies the priority
// and processor, then names it "velquor-w<index>". A setting the
// system refuses is reported once on standard error; mining goes on.
void apply_worker_manners(int32_t thread_index);

// "0,2-5,8": processor numbers and inclusive ranges, each 0..MAX_CPU_INDEX,
// in the order given. False (cpus untouched) for anything else.
bool parse_cpu_list(const std::string& text, std::vector<int>& cpus);
