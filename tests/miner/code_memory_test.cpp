// The code memory of the compiled machine: one buffer seen through two
// mappings, neither both writable and executable; and whether the hash runs
// compiled, read from fresh processes for every setting of VELQUOR_COMPILED
// (the module decides once per process).
#include "platform/code_memory.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The permissions of the mapping that holds address p, from /proc/self/maps.
std::string permissions_at(const void* p) {
  std::ifstream maps("/proc/self/maps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const size_t dash = range.find('-');
    const uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (at >= begin && at < end) return perms;
  }
  return "";
}

TEST(CodeMemory, TwoViewsOfOneBufferAndNeitherIsWritableAndExecutable) {
  const CodeMemory memory;
  if (velquor_code_size() == 0) {
    EXPECT_FALSE(memory.available()) << "nothing to map where the hash cannot compile";
    GTEST_SKIP() << "this build has no compiler";
  }
  ASSERT_TRUE(memory.available());
  const velquor_code& code = *memory.code();
  EXPECT_EQ(code.size, velquor_code_size());
  EXPECT_NE(static_cast<const void*>(code.write), static_cast<const void*>(code.run));
  for (size_t at : {size_t{0}, code.size / 2, code.size - 1}) {
    code.write[at] = static_cast<uint8_t>(0xc3 ^ at);
    EXPECT_EQ(code.run[at], static_cast<uint8_t>(0xc3 ^ at)) << "a byte written is the byte run, at " << at;
  }
  const std::string write = permissions_at(code.write), run = permissions_at(code.run);
  EXPECT_EQ(write.substr(0, 3), "rw-") << write;
  EXPECT_EQ(run.substr(0, 3), "r-x") << run;
}

#if defined(VELQUOR_COMPILED_CHOICE)
// The first line the helper prints with VELQUOR_COMPILED set to setting (or
// unset for null).
std::string choice_with(const char* setting) {
  test_support::Child::Options o;
  o.argv = {VELQUOR_COMPILED_CHOICE};
  if (setting) {
    o.env_set["VELQUOR_COMPILED"] = setting;
  } else {
    o.env_unset = {"VELQUOR_COMPILED"};
  }
  const std::string out = test_support::run_process(o).out;
  const size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end + 1);
}

TEST(CodeMemory, TheHashRunsCompiledUnlessTurnedOff) {
  if (velquor_code_size() == 0) GTEST_SKIP() << "this build has no compiler";
  EXPECT_EQ(choice_with(nullptr), "1\n");
  EXPECT_EQ(choice_with("yes"), "1\n") << "only \"no\" turns it off";
  EXPECT_EQ(choice_with("no"), "0\n");
  EXPECT_EQ(velquor_compiled_in_use(nullptr), 0);
}
#endif

}  // namespace
