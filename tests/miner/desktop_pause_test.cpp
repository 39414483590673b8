// The pauses of --pause-on-battery and --pause-on-active with sources of the
// test's own: which bit each sets and clears, what it says, and how it meets
// the user's pause (key p, the API) and the pause for want of work. Portable:
// also built for Windows and run under Wine.
#include "miner/desktop_pause.h"

#include "miner/api_snapshot.h"
#include "miner/pause_reasons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

class FakePower : public PowerSource {
 public:
  explicit FakePower(std::atomic<bool>& battery) : battery_(battery) {}
  bool on_battery() override { return battery_.load(); }

 private:
  std::atomic<bool>& battery_;
};

class FakeIdle : public IdleSource {
 public:
  explicit FakeIdle(IdleReading& reading) : reading_(reading) {}
  IdleReading read() override { return reading_; }

 private:
  IdleReading& reading_;
};

IdleReading idle_for(double seconds) { return IdleReading{true, seconds, ""}; }
IdleReading no_answer(const std::string& problem) { return IdleReading{false, 0, problem}; }

class DesktopPauseTest : public testing::Test {
 protected:
  std::unique_ptr<DesktopPause> watch(bool power, bool idle, int seconds = 60) {
    return std::make_unique<DesktopPause>(state, power ? std::make_unique<FakePower>(battery) : nullptr,
                                          idle ? std::make_unique<FakeIdle>(reading) : nullptr, seconds);
  }
  // What one check() writes.
  std::string check(DesktopPause& d) {
    testing::internal::CaptureStdout();
    d.check();
    return testing::internal::GetCapturedStdout();
  }

  MiningState state{64, [](const uint8_t*, unsigned, uint8_t*, unsigned) {}};
  std::atomic<bool> battery{false};
  IdleReading reading = idle_for(1000);
};

TEST(PauseReasons, OneTextAndOneKeyForEachBit) {
  struct Case {
    uint32_t pause;
    std::string text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {0, "", {}},
      {PAUSE_ON_BATTERY, "paused: on battery", {"on_battery"}},
      {PAUSE_USER_ACTIVE, "paused: user active", {"user_active"}},
      {PAUSE_BY_USER, "paused: by the user", {"user"}},
      {PAUSE_NO_WORK, "paused: no work", {"no_work"}},
      {PAUSE_NO_WORK | PAUSE_ON_BATTERY | PAUSE_BY_USER, "paused: by the user, on battery, no work",
       {"user", "on_battery", "no_work"}},
      {PAUSE_ON_BATTERY | PAUSE_USER_ACTIVE, "paused: on battery, user active", {"on_battery", "user_active"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pause_text(c.pause), c.text) << c.pause;
    EXPECT_EQ(pause_keys(c.pause), c.keys) << c.pause;
  }
  uint32_t all = 0;
  for (const PauseReason& r : PAUSE_REASONS) {
    EXPECT_EQ(all & r.bit, 0u) << "each reason has a bit of its own: " << r.key;
    all |= r.bit;
  }
}

TEST_F(DesktopPauseTest, BatteryPausesAndMainsResumes) {
  auto d = watch(true, false);
  EXPECT_EQ(check(*d), "") << "on mains from the start: nothing to say";
  EXPECT_EQ(state.pause.load(), 0u);

  battery = true;
  EXPECT_EQ(check(*d), "\n  paused: on battery -- the workers idle until the machine is on mains power\n");
  EXPECT_EQ(state.pause.load(), PAUSE_ON_BATTERY);
  EXPECT_EQ(check(*d), "") << "said once, not at every poll";

  battery = false;
  EXPECT_EQ(check(*d), "\n  on mains power again -- mining resumed\n");
  EXPECT_EQ(state.pause.load(), 0u);
  EXPECT_EQ(check(*d), "");
}

// The user's pause and the battery's are two causes: each ends only by its
// own, in either order, and whoever ends first learns what still holds.
TEST_F(DesktopPauseTest, BatteryAndTheUsersPauseEachEndByTheirOwnCause) {
  auto d = watch(true, false);
  ApiState api(state, 1);

  // The user pauses, then the machine goes on battery, then back to mains:
  // the user's pause stays.
  ASSERT_TRUE(api.pause());
  battery = true;
  check(*d);
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER | PAUSE_ON_BATTERY);
  battery = false;
  EXPECT_EQ(check(*d), "\n  on mains power again -- still paused: by the user\n");
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER) << "mains power does not end the user's pause";
  ASSERT_TRUE(api.resume());
  EXPECT_EQ(state.pause.load(), 0u);

  // On battery, the user pauses and resumes: the battery's pause stays.
  battery = true;
  check(*d);
  ASSERT_TRUE(api.pause());
  ASSERT_TRUE(api.resume());
  EXPECT_EQ(state.pause.load(), PAUSE_ON_BATTERY) << "the user's resume does not end the battery's pause";
  EXPECT_EQ(api.snapshot().pause_bits(), PAUSE_ON_BATTERY);
  battery = false;
  check(*d);
  EXPECT_EQ(state.pause.load(), 0u);
}

TEST_F(DesktopPauseTest, TheSupervisorsPauseForWantOfWorkIsLeftAlone) {
  auto d = watch(true, true, 30);
  state.pause = PAUSE_NO_WORK;
  battery = true;
  reading = idle_for(2);
  check(*d);
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK | PAUSE_ON_BATTERY | PAUSE_USER_ACTIVE);
  battery = false;
  reading = idle_for(31);
  EXPECT_EQ(check(*d),
            "\n  on mains power again -- still paused: user active, no work\n"
            "\n  keyboard and mouse at rest for 30 s -- still paused: no work\n");
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK);
}

TEST_F(DesktopPauseTest, ActiveWithinTheSecondsPauses) {
  struct Step {
    double idle_seconds;
    bool paused;
  };
  // Active means idle for less than the seconds; exactly the seconds is at rest.
  const Step steps[] = {{1000, false}, {0, true}, {59.9, true}, {60, false}, {3, true}, {IDLE_FOREVER_SECONDS, false}};
  auto d = watch(false, true, 60);
  for (const Step& s : steps) {
    reading = idle_for(s.idle_seconds);
    check(*d);
    EXPECT_EQ(state.pause.load(), s.paused ? PAUSE_USER_ACTIVE : 0u) << s.idle_seconds;
  }
  reading = idle_for(0);
  EXPECT_EQ(check(*d), "\n  paused: user active -- the workers idle until keyboard and mouse rest 60 s\n");
  reading = idle_for(61);
  EXPECT_EQ(check(*d), "\n  keyboard and mouse at rest for 60 s -- mining resumed\n");
}

// A source that stops answering changes nothing (neither starts nor ends
// mining) and is reported once per spell of failures.
TEST_F(DesktopPauseTest, AnIdleSourceWithoutAnswerKeepsThePauseAsItIs) {
  auto d = watch(false, true, 60);
  reading = idle_for(1);
  check(*d);
  ASSERT_EQ(state.pause.load(), PAUSE_USER_ACTIVE);

  reading = no_answer("busctl gave no answer within 2 s");
  std::string out;
  for (int i = 0; i < 2 * DesktopPause::FAILURES_REPORTED_AFTER; ++i) out += check(*d);
  EXPECT_EQ(state.pause.load(), PAUSE_USER_ACTIVE);
  EXPECT_EQ(out,
            "\n  warning: cannot tell how long the user has been idle (busctl gave no answer within 2 s); the "
            "activity pause stays as it is\n");

  reading = idle_for(100);
  EXPECT_EQ(check(*d), "\n  keyboard and mouse at rest for 60 s -- mining resumed\n");
  reading = no_answer("again");
  out.clear();
  for (int i = 0; i < DesktopPause::FAILURES_REPORTED_AFTER; ++i) out += check(*d);
  EXPECT_NE(out.find("(again)"), std::string::npos) << "a new spell of failures is reported again: " << out;
  EXPECT_EQ(state.pause.load(), 0u);
}

// The watch's own thread polls the source, and a stop ends it at once (well
// before the next poll would be due).
TEST_F(DesktopPauseTest, ItsThreadPollsAndStops) {
  auto d = watch(true, false);
  testing::internal::CaptureStdout();
  d->start(20ms);
  battery = true;
  for (int i = 0; i < 500 && state.pause.load() != PAUSE_ON_BATTERY; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state.pause.load(), PAUSE_ON_BATTERY);
  battery = false;
  for (int i = 0; i < 500 && state.pause.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state.pause.load(), 0u);
  d->stop();
  battery = true;
  std::this_thread::sleep_for(100ms);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(state.pause.load(), 0u) << "a stopped watch polls no more";
  EXPECT_NE(out.find("paused: on battery"), std::string::npos) << out;
  EXPECT_NE(out.find("on mains power again -- mining resumed"), std::string::npos) << out;

  // An hour's interval: stop() does not wait for it (else the test would
  // run into its time limit).
  auto slow = watch(true, false);
  slow->start(std::chrono::hours(1));
  slow->stop();
}

TEST_F(DesktopPauseTest, WithoutSourcesThereIsNothingToWatch) {
  auto d = watch(false, false);
  EXPECT_FALSE(d->watching());
  d->start(1ms);  // starts no thread
  state.pause = PAUSE_BY_USER;
  EXPECT_EQ(check(*d), "");
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER);
}

}  // namespace
