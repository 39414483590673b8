// What read_process_stats says about this very process, against what the
// test does to it: memory it touches, a file it opens, CPU time it burns,
// and the time it was started.
#include "platform/process_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

#ifdef __linux__
TEST(ProcessStats, FollowWhatTheProcessDoes) {
  const ProcessStats before = read_process_stats();
  ASSERT_TRUE(before.cpu_seconds && before.resident_bytes && before.virtual_bytes && before.start_time_seconds &&
              before.open_fds && before.max_fds);

  // 64 MiB touched: resident and virtual size grow by most of it.
  constexpr size_t bytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[bytes]);
  std::memset(block.get(), 1, bytes);
  // A file kept open: one descriptor more.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Some CPU time: the clock ticks at 100 Hz, so burn a good part of a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + block[spin % bytes];

  const ProcessStats after = read_process_stats();
  std::fclose(file);
  EXPECT_GE(*after.resident_bytes, *before.resident_bytes + bytes / 2);
  EXPECT_GE(*after.virtual_bytes, *before.virtual_bytes + bytes / 2);
  EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
  EXPECT_GE(*after.cpu_seconds, *before.cpu_seconds + 0.1);
  EXPECT_GE(*after.max_fds, *after.open_fds);

  // Started before now, and not before this test program could have been.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*after.start_time_seconds, now + 1);
  EXPECT_GE(*after.start_time_seconds, now - 600);
  EXPECT_EQ(*after.start_time_seconds, *before.start_time_seconds);
}
#endif

}  // namespace
