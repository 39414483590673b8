#include "platform/process_stats.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2  // GetProcessMemoryInfo from kernel32, no psapi.dll
#endif
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <dirent.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

namespace {

#if defined(_WIN32)

// FILETIME counts 100 ns; its epoch is 1601-01-01.
double filetime_seconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}
constexpr double SECONDS_1601_TO_1970 = 11644473600.0;

#elif defined(__linux__)

// A /proc file's text, at most max_bytes of it.
std::string read_proc(const char* path, size_t max_bytes) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < max_bytes) {
    const size_t n = std::fread(buffer, 1, std::min(sizeof buffer, max_bytes - text.size()), file);
    if (n == 0) break;
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

// A process's stat line is a few hundred bytes; /proc/stat has its btime line
// after one line per CPU and the interrupt counts, which on a large machine
// run to some tens of KiB.
constexpr size_t STAT_MAX_BYTES = 4096;
constexpr size_t SYSTEM_STAT_MAX_BYTES = 1 << 20;

std::optional<double> boot_time_seconds() {
  const std::string text = read_proc("/proc/stat", SYSTEM_STAT_MAX_BYTES);
  const size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 7, nullptr);
}

std::optional<uint64_t> count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one opendir holds
}

#endif

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats stats;
#if defined(_WIN32)
  const HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    stats.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
    stats.start_time_seconds = filetime_seconds(created) - SECONDS_1601_TO_1970;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    stats.resident_bytes = memory.WorkingSetSize;
    // A running process always has committed memory and handles: a 0 is a
    // system that does not keep the count (Wine), not a value.
    const SIZE_T committed = memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage;
    if (committed != 0) stats.virtual_bytes = committed;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles) && handles != 0) stats.open_fds = handles;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<uint64_t>(limit.rlim_cur);
  }
#if defined(__linux__)
  // /proc/self/stat: "PID (COMM) STATE ..." where COMM may hold blanks and
  // parentheses, so the fields are counted from the last ')'. After it come
  // field 3 (state) onwards; utime and stime are fields 14 and 15, starttime
  // 22 (clock ticks since boot), vsize 23 (bytes) and rss 24 (pages).
  const std::string stat = read_proc("/proc/self/stat", STAT_MAX_BYTES);
  const size_t close = stat.rfind(')');
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (close != std::string::npos && ticks > 0 && page > 0) {
    unsigned long long field[25] = {};
    const char* at = stat.c_str() + close + 1;
    int index = 3;
    for (; index <= 24 && *at != '\0'; ++index) {
      while (*at == ' ') ++at;
      if (index == 3) {
        ++at;  // the state letter
      } else {
        char* end = nullptr;
        field[index] = std::strtoull(at, &end, 10);
        if (end == at) break;
        at = end;
      }
    }
    if (index > 24) {
      stats.cpu_seconds = static_cast<double>(field[14] + field[15]) / static_cast<double>(ticks);
      stats.virtual_bytes = field[23];
      stats.resident_bytes = field[24] * static_cast<unsigned long long>(page);
      if (const std::optional<double> boot = boot_time_seconds()) {
        stats.start_time_seconds = *boot + static_cast<double>(field[22]) / static_cast<double>(ticks);
      }
    }
  }
  stats.open_fds = count_open_fds();
#else
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
#endif
#endif
  return stats;
}
