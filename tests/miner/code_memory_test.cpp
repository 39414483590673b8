// The code memory of the compiled machine: one buffer seen through two
// mappings, neither both writable and executable; and whether the hash runs
// compiled, read from fresh processes for every setting of VELQUOR_COMPILED
// (the module decides once per process).
#include "platform/code_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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
std::string choice_with(const char* setting) {
  std::string cmd = setting ? std::string("VELQUOR_COMPILED=") + setting + " " : std::string("unset VELQUOR_COMPILED; ");
  cmd += VELQUOR_COMPILED_CHOICE;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[64] = {};
  const std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  pclose(p);
  return out;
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
