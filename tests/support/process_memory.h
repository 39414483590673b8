// What tests that bound memory need to know about their own process.
#ifndef VELQUOR_TESTS_SUPPORT_PROCESS_MEMORY_H
#define VELQUOR_TESTS_SUPPORT_PROCESS_MEMORY_H

#include <fstream>
#include <string>

namespace test_support {

// The process's peak resident memory (VmHWM) in KiB, or -1 where the system
// does not say.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// True when this program (and so the whole build, the miner included) runs
// under AddressSanitizer or ThreadSanitizer: slower hashing, far more memory.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace test_support

#endif
