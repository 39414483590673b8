// What tests that bound memory or processor time need to know about a
// process: their own, or a child's.
#ifndef VELQUOR_TESTS_SUPPORT_PROCESS_MEMORY_H
#define VELQUOR_TESTS_SUPPORT_PROCESS_MEMORY_H

#include <string>

#include "hash/sanitizers.h"

namespace test_support {

// A memory figure of /proc/PID/status ("VmHWM", "VmRSS") in KiB, of this
// process by default; -1 where the system does not say.
long status_kib(const std::string& field, const std::string& pid = "self");
inline long status_kib(const std::string& field, long pid) { return status_kib(field, std::to_string(pid)); }

// This process's peak resident memory (VmHWM) in KiB, or -1.
inline long peak_rss_kib() { return status_kib("VmHWM"); }

// Processor time the process has used so far (user and system), in seconds;
// -1 where the system does not say.
double cpu_seconds(const std::string& pid = "self");
inline double cpu_seconds(long pid) { return cpu_seconds(std::to_string(pid)); }

// True under ThreadSanitizer alone. There every first write to a fresh page of
// its shadow memory costs the kernel a TLB shootdown to every processor the
// process has run on, so filling one answer buffer of several MiB takes
// seconds, and a few at once outlast a node request's 5 s limit.
constexpr bool thread_sanitized_build() { return VELQUOR_THREAD_SANITIZER != 0; }

// True when this program (and so the whole build, the miner included) runs
// under AddressSanitizer or ThreadSanitizer: slower hashing, far more memory.
constexpr bool sanitized_build() { return VELQUOR_ADDRESS_SANITIZER != 0 || thread_sanitized_build(); }

}  // namespace test_support

#endif
