// The login manager's idle hint as busctl reports it: the answer read
// against the monotonic clock, and busctl itself played by small shell
// scripts that answer, fail, hang or flood, so the bounds are seen to hold.
#include "platform/idle_source.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(LogindIdleAnswer, ReadAgainstTheMonotonicClock) {
  struct Case {
    const char* answer;
    uint64_t now_us;
    bool known;
    double idle_seconds;
  };
  const Case cases[] = {
      {"b false\nt 0\n", 50'000'000, true, 0},                    // active: no hint
      {"b false\nt 40000000\n", 50'000'000, true, 0},             // active again since the hint
      {"b true\nt 40000000\n", 50'000'000, true, 10},             // idle for 10 s
      {"b true\nt 40000000", 50'000'000, true, 10},               // without the last line feed
      {"b true\nt 0\n", 50'000'000, true, IDLE_FOREVER_SECONDS},  // idle, since unknown
      {"b true\nt 60000000\n", 50'000'000, true, 0},              // a hint from the future is now
      {"b yes\nt 1\n", 1, false, 0},
      {"t 1\nb true\n", 1, false, 0},
      {"b true\n", 1, false, 0},
      {"b true\nt -5\n", 1, false, 0},
      {"b true\nt 99999999999999999999999\n", 1, false, 0},
      {"b true\nt 18446744073709551616\n", 1, false, 0},  // 2^64
      {"", 1, false, 0},
      {"Failed to get property IdleHint: Unknown object\n", 1, false, 0},
  };
  for (const Case& c : cases) {
    const IdleReading r = logind_idle_from(c.answer, c.now_us);
    EXPECT_EQ(r.known, c.known) << c.answer;
    if (c.known) {
      EXPECT_DOUBLE_EQ(r.idle_seconds, c.idle_seconds) << c.answer;
    } else {
      EXPECT_NE(r.problem.find("unexpected answer from busctl"), std::string::npos) << r.problem;
    }
  }
}

class FakeBusctl : public testing::Test {
 protected:
  // A busctl that runs the shell text.
  std::string script(const std::string& body) {
    const std::string path = dir / "busctl";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0700);
    return path;
  }
  TempDir dir;
};

TEST_F(FakeBusctl, AsksTheUsersIdleHintWithFixedArguments) {
  const std::string busctl = script("printf '%s\\n' \"$@\" > " + (dir / "args") + "\nprintf 'b true\\nt 1\\n'");
  const IdleReading r = LogindIdle(busctl).read();
  ASSERT_TRUE(r.known) << r.problem;
  EXPECT_GT(r.idle_seconds, 0.0);
  EXPECT_EQ(read_file(dir / "args"),
            "--system\nget-property\norg.freedesktop.login1\n/org/freedesktop/login1/user/self\n"
            "org.freedesktop.login1.User\nIdleHint\nIdleSinceHintMonotonic\n");
}

TEST_F(FakeBusctl, FailuresAreProblemsThatSayWhy) {
  struct Case {
    const char* body;
    const char* problem;
  };
  const Case cases[] = {
      {"echo 'Failed to connect to bus: No such file or directory' >&2; exit 1",
       "busctl failed: Failed to connect to bus: No such file or directory"},
      {"exit 3", "busctl failed"},
      {"printf 'b maybe\\nt 1\\n'", "unexpected answer from busctl: b maybe t 1"},
      {"printf 'b true\\nt 1\\n'; kill -9 $$", "busctl failed: b true t 1"},
      // Escapes and control bytes are not passed on to the console.
      {"printf '\\033[2J\\001bad\\n' >&2; exit 1", "busctl failed: ?[2J?bad"},
      // Hangs: killed at the time limit, with its output still open.
      {"exec sleep 30", "busctl gave no answer within 2 s"},
      // Closes its output and lingers: killed at the time limit too.
      {"exec >/dev/null 2>&1; sleep 30", "busctl gave no answer within 2 s"},
      // Floods: cut at the output limit.
      {"exec yes", "busctl said more than 4096 bytes"},
  };
  for (const Case& c : cases) {
    const IdleReading r = LogindIdle(script(c.body)).read();
    EXPECT_FALSE(r.known) << c.body;
    EXPECT_EQ(r.problem, c.problem) << c.body;
  }
}

TEST_F(FakeBusctl, AProgramThatIsNotThere) {
  const IdleReading r = LogindIdle(dir / "none").read();
  EXPECT_FALSE(r.known);
  EXPECT_NE(r.problem.find("cannot run"), std::string::npos) << r.problem;
  EXPECT_NE(r.problem.find("No such file"), std::string::npos) << r.problem;
}

}  // namespace
