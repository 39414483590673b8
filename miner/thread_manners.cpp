#include "miner/thread_manners.h"

#include "platform/error_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

namespace {

WorkerManners g_manners;  // written before any worker exists, then only read
// Separate flags, so a priority warning does not silence the affinity one.
std::atomic<bool> g_priority_warned{false};
std::atomic<bool> g_affinity_warned{false};

// exchange returns the old value, so when several workers fail together exactly one of them
// prints.
void warn_once(std::atomic<bool>& warned, const std::string& text) {
  if (warned.exchange(true)) return;
  std::fprintf(stderr, "warning: %s\n", text.c_str());
  std::fflush(stderr);
}

#ifdef _WIN32

void name_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that
  // the miner still starts on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // This call takes no reference on the module, so there is nothing to release.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  std::wstring wide(name.begin(), name.end());  // the name is ASCII
  set(GetCurrentThread(), wide.c_str());
}

void lower_priority(int level) {
  static const int kPriorities[MAX_CPU_PRIORITY_LEVEL + 1] = {
      THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_BELOW_NORMAL,
      THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_IDLE};
  if (SetThreadPriority(GetCurrentThread(), kPriorities[level]) == 0) {
    warn_once(g_priority_warned, "could not lower the workers' priority: " + os_error_text(last_os_error()));
  }
}

void pin_to(int cpu) {
  if (cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8) ||
      SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(1) << cpu) == 0) {
    const std::string why = cpu >= static_cast<int>(sizeof(DWORD_PTR) * 8) ? "a processor number above 63"
                                                                            : os_error_text(last_os_error());
    warn_once(g_affinity_warned, "could not run a worker on processor " + std::to_string(cpu) + ": " + why);
  }
}

#else

void name_thread(const std::string& name) {
#if defined(__linux__)
  // A longer name would be refused outright, not shortened. The prefix takes 9 bytes, leaving room
  // for six digits.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // the kernel keeps 15 bytes
#elif defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  (void)name;
#endif
}

void lower_priority(int level) {
  // Steps added to the current nice value: from 5, level 3 gives 17, while level 5 would give 24
  // and is held at 19.
  static const int kNiceSteps[MAX_CPU_PRIORITY_LEVEL + 1] = {0, 4, 8, 12, 16, 19};
#ifdef __linux__
  // On Linux each thread has its own nice value: only the workers go down,
  // the supervisor keeps answering promptly.
  const id_t who = static_cast<id_t>(syscall(SYS_gettid));
#else
  const id_t who = 0;  // elsewhere the whole process
#endif
  // -1 is a valid nice value, so only errno, cleared beforehand, can reveal a failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, who);
  if (errno != 0) return;
  int wanted = current + kNiceSteps[level];
  if (wanted > 19) wanted = 19;
  if (setpriority(PRIO_PROCESS, who, wanted) != 0) {
    warn_once(g_priority_warned, std::string("could not lower the workers' priority: ") + std::strerror(errno));
  }
}

void pin_to(int cpu) {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<size_t>(cpu), &set);
  // Returns the error code directly and does not set errno, hence strerror(rc) below.
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc != 0) {
    warn_once(g_affinity_warned,
              "could not run a worker on processor " + std::to_string(cpu) + ": " + std::strerror(rc));
  }
#else
  warn_once(g_affinity_warned, "--cpu-affinity is not supported on this system (processor " +
                                   std::to_string(cpu) + ")");
#endif
}

#endif

}  // namespace

// Takes no lock, so it must be called before the first worker is started.
void set_worker_manners(const WorkerManners& manners) { g_manners = manners; }

void apply_worker_manners(int32_t thread_index) {
  // Level 0 leaves the priority alone, and the upper bound protects the helpers' tables.
  if (g_manners.priority_level > 0 && g_manners.priority_level <= MAX_CPU_PRIORITY_LEVEL) {
    lower_priority(g_manners.priority_level);
  }
  if (!g_manners.cpus.empty() && thread_index >= 0) {
    // Processors are dealt out in turn: with the list 2,5, thread 3 takes entry 3 % 2 = 1,
    // processor 5.
    pin_to(g_manners.cpus[static_cast<size_t>(thread_index) % g_manners.cpus.size()]);
  }
  // Last: a thread that shows its name has its priority and processor too.
  name_thread("velquor-w" + std::to_string(thread_index));
}

// Reads single numbers and ranges: "0,2-4" gives 0, 2, 3, 4. Order and duplicates are kept, and
// spaces, empty text or a trailing comma make it return false.
bool parse_cpu_list(const std::string& text, std::vector<int>& cpus) {
  std::vector<int> parsed;
  size_t i = 0;
  // Reads one number at i and advances past it. Stopping after five digits keeps v from
  // overflowing; a sixth digit is an error, even after leading zeros.
  auto number = [&](int& value) {
    const size_t start = i;
    long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5) v = v * 10 + (text[i++] - '0');
    if (i == start || v > MAX_CPU_INDEX || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return false;
    value = static_cast<int>(v);
    return true;
  };
  if (text.empty()) return false;
  for (;;) {
    int first = 0;
    if (!number(first)) return false;
    int last = first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      // A descending range such as "4-2" is refused.
      if (!number(last) || last < first) return false;
    }
    for (int c = first; c <= last; ++c) parsed.push_back(c);
    // Checked after each item, so a long list of repeated ranges cannot grow without limit.
    if (parsed.size() > 4 * (MAX_CPU_INDEX + 1)) return false;
    if (i == text.size()) break;
    if (text[i] != ',') return false;
    ++i;
  }
  // Assigned only here, so cpus is unchanged when parsing fails.
  cpus = std::move(parsed);
  return true;
}
