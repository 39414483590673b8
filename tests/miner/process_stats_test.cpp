// What read_process_stats says about this very process, against what the
// test does to it: memory it touches, a file it opens, CPU time it burns,
// and the time it was started.
#include "platform/process_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

#if defined(__linux__) || defined(_WIN32)
TEST(ProcessStats, FollowWhatTheProcessDoes) {
  const ProcessStats before = read_process_stats();
  ASSERT_TRUE(before.cpu_seconds && before.resident_bytes && before.start_time_seconds);
#ifdef _WIN32
  EXPECT_FALSE(before.max_fds) << "Windows has no limit on handles to report";
  // Wine keeps no count of committed memory or handles: then they are left out.
  const bool committed_known = before.virtual_bytes.has_value();
  const bool handles_known = before.open_fds.has_value();
#else
  ASSERT_TRUE(before.virtual_bytes && before.open_fds && before.max_fds);
  const bool committed_known = true;
#endif

  // 64 MiB touched: resident and virtual size grow by most of it.
  constexpr size_t bytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[bytes]);
  std::memset(block.get(), 1, bytes);
  // A file kept open: one descriptor more.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Some CPU time, as the C library's own clock counts it (on a busy machine
  // a stretch of wall time may get little of it); /proc counts in 1/100 s.
  const std::clock_t cpu_start = std::clock();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  volatile uint64_t spin = 0;
  while (std::clock() - cpu_start < CLOCKS_PER_SEC / 4 && std::chrono::steady_clock::now() < give_up) {
    spin = spin + static_cast<unsigned char>(block[spin % bytes]);
  }

  const ProcessStats after = read_process_stats();
  std::fclose(file);
  EXPECT_GE(*after.resident_bytes, *before.resident_bytes + bytes / 2);
  if (committed_known) {
    EXPECT_GE(*after.virtual_bytes, *before.virtual_bytes + bytes / 2);
  }
#ifdef _WIN32
  // Handles: the file's, and any the C library took.
  if (handles_known) {
    EXPECT_GE(*after.open_fds, *before.open_fds + 1);
  }
#else
  EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
  EXPECT_GE(*after.max_fds, *after.open_fds);
#endif
  EXPECT_GE(*after.cpu_seconds, *before.cpu_seconds + 0.2);

  // Started before now, and not before this test program could have been.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*after.start_time_seconds, now + 1);
  EXPECT_GE(*after.start_time_seconds, now - 600);
  EXPECT_EQ(*after.start_time_seconds, *before.start_time_seconds);
}
#endif

}  // namespace
