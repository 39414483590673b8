// What the system says about this process: CPU time, memory, start time and
// file descriptors, for the monitoring API's process_* metrics. Each value is
// empty where the system does not tell it.
#pragma once

#include <cstdint>
#include <optional>

struct ProcessStats {
  std::optional<double> cpu_seconds;         // user + system
  std::optional<uint64_t> resident_bytes;    // resident set (Windows: working set)
  std::optional<uint64_t> virtual_bytes;     // address space (Windows: committed private bytes)
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<uint64_t> open_fds;          // open descriptors (Windows: handles)
  std::optional<uint64_t> max_fds;           // the soft limit on them
};

// Linux: /proc/self/stat, /proc/stat's boot time, /proc/self/fd and
// RLIMIT_NOFILE; other POSIX systems: getrusage and RLIMIT_NOFILE; Windows:
// GetProcessTimes, GetProcessMemoryInfo and GetProcessHandleCount.
ProcessStats read_process_stats();
