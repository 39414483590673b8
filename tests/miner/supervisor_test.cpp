// The supervisor tick by tick, on a fake clock that moves only when the
// supervisor sleeps and with scripted chain-tip polls: when it polls, when it
// fetches new work, what it writes.
#include "miner/supervisor.h"

#include "miner/mining_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = Supervisor::Clock;

// Each test builds a Supervisor on hooks that point into a World, runs ticks, then compares the
// World's log, the captured standard output and the shared globals with worked-out values. Log
// entries carry the tick number, so "poll@15" means 15 sleeps of 200 ms, or 3 s, after the start.
// Tests steer a run by filling the poll script, choosing the refresh answer or setting counters
// such as g_consecutive_rejections between runs. Those globals outlive a test, so the fixture
// resets them before and after each one.
enum class Poll { Same, Moved, Fail, MovedThenFail };

struct World {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::deque<Poll> polls;  // scripted answers; an empty script answers Same
  std::vector<std::string> log;
  std::vector<std::chrono::nanoseconds> sleeps;
  Supervisor::Refresh refresh_answer = Supervisor::Refresh::Published;

  Supervisor::Hooks hooks() {
    Supervisor::Hooks h;
    h.now = [this] { return now; };
    h.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      now += d;
    };
    h.poll = [this] {
      Poll p = Poll::Same;
      if (!polls.empty()) {
        p = polls.front();
        polls.pop_front();
      }
      log.push_back("poll@" + std::to_string(tick_number()));
      switch (p) {
        case Poll::Same: return Supervisor::PollOutcome{false, false};
        case Poll::Moved: return Supervisor::PollOutcome{true, false};
        case Poll::Fail: return Supervisor::PollOutcome{false, true};
        case Poll::MovedThenFail: return Supervisor::PollOutcome{true, true};
      }
      return Supervisor::PollOutcome{};
    };
    h.refresh = [this] {
      log.push_back("refresh@" + std::to_string(tick_number()));
      return refresh_answer;
    };
    h.candidates = [] { return std::vector<std::string>{"https://a.example", "https://b.example"}; };
    return h;
  }
  Clock::time_point start;
  long tick_number() const { return static_cast<long>((now - start) / 200ms); }
};

class SupervisorTest : public testing::Test {
 protected:
  void SetUp() override {
    world.start = world.now;
    supervisor = std::make_unique<Supervisor>(state, world.now, world.hooks());
  }

  // Runs ticks and returns what they wrote to standard output.
  std::string run_ticks(int n) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) supervisor->tick();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  static std::string without_display(const std::string& out) {
    std::string rest;
    size_t pos = 0;
    while (pos < out.size()) {
      if (out[pos] == '\r') {
        // The live line runs up to the next line feed or carriage return.
        pos = std::min(out.find_first_of("\r\n", pos + 1), out.size());
        continue;
      }
      rest += out[pos++];
    }
    return rest;
  }

  MiningState state{64};
  // Declared before supervisor, so it is destroyed after it and the hooks never outlive what they
  // point to.
  World world;
  std::unique_ptr<Supervisor> supervisor;
};

// The leading newline moves the message off the display line, which ends without one.
const char kRejectionMessage[] =
    "\n  too many consecutive rejections -- work is likely stale (/status didn't catch it), "
    "requesting new work anyway.\n";

TEST_F(SupervisorTest, EveryTickSleepsTwoHundredMilliseconds) {
  run_ticks(3);
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::nanoseconds>{200ms, 200ms, 200ms}));
}

TEST_F(SupervisorTest, UnchangedTipPollsEveryThreeSecondsAndWritesOnlyTheDisplay) {
  const std::string out = run_ticks(45);  // 9 seconds
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "poll@30", "poll@45"}));
  EXPECT_EQ(without_display(out), "");
}

TEST_F(SupervisorTest, MovedTipFetchesNewWorkInTheSameTick) {
  // One answer is used per poll: Same at tick 15, Moved at tick 30.
  world.polls = {Poll::Same, Poll::Moved};
  run_ticks(30);
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "poll@30", "refresh@30"}));
}

TEST_F(SupervisorTest, ThirdFailedPollInARowFetchesNewWorkAndRestartsTheCount) {
  // Answers fall 15 ticks apart. Failures at 15, 30 and 45 reach three and refresh; the one at 60
  // counts 1 and Same at 75 clears it; those at 90, 105 and 120 reach three again. If Same did not
  // clear the count, the second refresh would come at 105.
  world.polls = {Poll::Fail, Poll::Fail, Poll::Fail, Poll::Fail, Poll::Same, Poll::Fail, Poll::Fail, Poll::Fail};
  const std::string out = run_ticks(30);
  EXPECT_EQ(supervisor->status_failures(), 2) << "two failures change nothing";
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "poll@30"}));
  run_ticks(15);
  EXPECT_EQ(world.log.back(), "refresh@45");
  EXPECT_EQ(supervisor->status_failures(), 0);
  run_ticks(30);  // a failure, then a success that clears the count
  EXPECT_EQ(supervisor->status_failures(), 0);
  run_ticks(45);
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "poll@30", "poll@45", "refresh@45", "poll@60",
                                                 "poll@75", "poll@90", "poll@105", "poll@120", "refresh@120"}));
  // The text in out is from the first 30 ticks, so it covers the first two failures.
  EXPECT_EQ(without_display(out), "") << "failed polls are not reported";
}

TEST_F(SupervisorTest, MovedTipFollowedByAFailureStillFetchesNewWork) {
  // A single failure is below the limit of three, so the refresh at tick 15 can come only from the
  // flag set before the throw.
  world.polls = {Poll::MovedThenFail};
  run_ticks(15);
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "refresh@15"}));
  EXPECT_EQ(supervisor->status_failures(), 0) << "the refresh restarts the count";
}

TEST_F(SupervisorTest, FiveRejectionsFetchNewWorkAtOnceFourDoNot) {
  state.shares.consecutive_rejections = 4;
  std::string out = run_ticks(2);
  EXPECT_EQ(without_display(out), "");
  EXPECT_TRUE(world.log.empty());
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 4);

  state.shares.consecutive_rejections = 5;
  out = run_ticks(1);
  EXPECT_EQ(out, kRejectionMessage);
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 0);
  EXPECT_EQ(world.log, (std::vector<std::string>{"refresh@3"})) << "no poll is due: the refresh runs alone";
}

TEST_F(SupervisorTest, RejectionsWithAPollDuePollFirstThenFetch) {
  run_ticks(14);
  state.shares.consecutive_rejections = 7;
  const std::string out = run_ticks(1);
  EXPECT_EQ(without_display(out), kRejectionMessage);
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "refresh@15"}));
  EXPECT_EQ(state.shares.consecutive_rejections.load(), 0);
  run_ticks(14);
  EXPECT_EQ(world.log.size(), 2u) << "the poll instant moved on with that poll";
}

TEST_F(SupervisorTest, RejectionsThenAFailedPollFetchOnce) {
  world.polls = {Poll::Fail};
  run_ticks(14);
  state.shares.consecutive_rejections = 5;
  run_ticks(1);
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "refresh@15"}));
  EXPECT_EQ(supervisor->status_failures(), 0);
}

TEST_F(SupervisorTest, DisplayLineAndRateOverTheLastFiveSamples) {
  // One display a second; the attempts counter moves between displays.
  const uint64_t per_second[] = {1000, 3000, 0, 0, 6000, 10000, 0};
  std::vector<std::string> lines;
  uint64_t total = 0;
  state.shares.accepted = 3;
  for (uint64_t n : per_second) {
    std::string out = run_ticks(4);
    EXPECT_EQ(out, "") << "nothing before a whole second has passed";
    total += n;
    state.total_attempts = total;
    lines.push_back(run_ticks(1));
  }
  EXPECT_EQ(lines[0], "\r  mining 1000 H/s | 3 accepted, 0 rejected | 1000 hashes | 1s");
  EXPECT_EQ(lines[1], "\r  mining 2000 H/s | 3 accepted, 0 rejected | 4000 hashes | 2s");
  // Five samples: (1000 + 3000 + 0 + 0 + 6000) / 5 s.
  EXPECT_EQ(lines[4], "\r  mining 2000 H/s | 3 accepted, 0 rejected | 10000 hashes | 5s");
  // The oldest sample drops out: (3000 + 0 + 0 + 6000 + 10000) / 5 s.
  EXPECT_EQ(lines[5], "\r  mining 3800 H/s | 3 accepted, 0 rejected | 20000 hashes | 6s");
  EXPECT_EQ(lines[6], "\r  mining 3200 H/s | 3 accepted, 0 rejected | 20000 hashes | 7s");
  EXPECT_EQ(supervisor->rate_samples(), 5u);
}

TEST_F(SupervisorTest, IdleMinerShowsZeroHashesPerSecond) {
  const std::string out = run_ticks(5);
  EXPECT_EQ(out, "\r  mining 0 H/s | 0 accepted, 0 rejected | 0 hashes | 1s");
}

TEST_F(SupervisorTest, SlowRefreshFallsIntoTheNextSample) {
  // A refresh that takes 2 s: the display of its tick uses the instant read
  // at the start of the tick, and the time spent shows in the next sample.
  Supervisor::Hooks hooks = world.hooks();
  hooks.refresh = [this] {
    world.log.push_back("refresh");
    world.now += 2s;
    return Supervisor::Refresh::NoWork;
  };
  supervisor = std::make_unique<Supervisor>(state, world.now, hooks);
  run_ticks(4);
  state.shares.consecutive_rejections = 5;
  state.total_attempts = 1000;
  std::string out = run_ticks(1);  // t = 1.0 s, then the refresh
  EXPECT_EQ(out, std::string(kRejectionMessage) + "\r  mining 1000 H/s | 0 accepted, 0 rejected | 1000 hashes | 1s");
  state.total_attempts = 3200;
  out = run_ticks(1);  // t = 3.2 s: a 2.2 s sample of 2200 attempts
  EXPECT_EQ(out, "\r  mining 1000 H/s | 0 accepted, 0 rejected | 3200 hashes | 3s");
}

// Nothing can be mined: the node stopped answering and the walk found no
// work. The workers are paused with a message that says which nodes were
// tried and when the next walk is; walks follow at 5, 10, 20 and then 30 s,
// without polls, until one publishes work and mining resumes.
TEST_F(SupervisorTest, SilentNodeAndAnEmptyWalkPauseUntilAWalkFindsWork) {
  world.polls = {Poll::Fail, Poll::Fail, Poll::Fail};
  world.refresh_answer = Supervisor::Refresh::NoWork;
  std::string out = without_display(run_ticks(45));
  EXPECT_EQ(world.log, (std::vector<std::string>{"poll@15", "poll@30", "poll@45", "refresh@45"}));
  ASSERT_TRUE(supervisor->paused());
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK);
  EXPECT_EQ(out,
            "\n  paused: no node has work that can be mined (tried https://a.example, https://b.example) -- workers "
            "idle, next attempt in 5 s\n");

  world.log.clear();
  out = without_display(run_ticks(25 + 50 + 100 + 150 + 150));  // 5 + 10 + 20 + 30 + 30 s
  EXPECT_EQ(world.log, (std::vector<std::string>{"refresh@70", "refresh@120", "refresh@220", "refresh@370",
                                                 "refresh@520"}))
      << "no polls while paused";
  EXPECT_NE(out.find("\n  still paused after 65 s: no node has work that can be mined"), std::string::npos) << out;
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK);

  world.refresh_answer = Supervisor::Refresh::Published;
  state.pause.fetch_or(PAUSE_BY_USER);
  world.log.clear();
  out = without_display(run_ticks(170));
  EXPECT_EQ(world.log.front(), "refresh@670");
  EXPECT_FALSE(supervisor->paused());
  EXPECT_EQ(state.pause.load(), PAUSE_BY_USER) << "the user's pause is the user's to end";
  EXPECT_NE(out.find("\n  mining resumed after 125 s paused\n"), std::string::npos) << out;
  EXPECT_EQ(world.log.at(1), "poll@685") << "polls again, 3 s after the walk that resumed";
}

TEST_F(SupervisorTest, RefusedWorkPausesAtOnceAMovedTipWithoutWorkDoesNot) {
  world.polls = {Poll::Moved};
  world.refresh_answer = Supervisor::Refresh::NoWork;
  run_ticks(15);
  EXPECT_FALSE(supervisor->paused()) << "a node that answers: the workers keep the work they have";
  EXPECT_EQ(state.pause.load(), 0u);

  world.polls = {Poll::Moved};
  world.refresh_answer = Supervisor::Refresh::Refused;
  const std::string out = without_display(run_ticks(15));
  EXPECT_TRUE(supervisor->paused());
  EXPECT_EQ(state.pause.load(), PAUSE_NO_WORK);
  EXPECT_NE(out.find("\n  paused: the work on offer was refused (tried "), std::string::npos) << out;
}

TEST_F(SupervisorTest, StatusLinesAtTheInterval) {
  supervisor->set_status_interval(2);
  Work work;
  work.index = 7;
  state.work.publish("https://a.example", work);
  state.total_attempts = 0;
  std::string out = without_display(run_ticks(9));
  EXPECT_EQ(out, "") << "not before 2 s";
  state.total_attempts = 3000;
  state.shares.accepted = 2;
  state.shares.rejected = 1;
  state.shares.stale = 1;
  out = without_display(run_ticks(1));
  EXPECT_EQ(out,
            "\n  status: 1500 H/s over 2 s | 2 accepted, 1 rejected | 1 stale, 0 lost | node: https://a.example | "
            "blocks: 0 | attempts: 3000\n");
  state.pause = PAUSE_BY_USER;
  out = without_display(run_ticks(10));
  EXPECT_NE(out.find("| paused: by the user | blocks: 0"), std::string::npos) << out;
}

// While the workers are paused the live line says so, and why, instead of a
// rate of 0; the time paused is counted for the run's average.
TEST_F(SupervisorTest, LiveLineWhilePausedSaysWhyAndPausedTimeIsCounted) {
  Work work;
  work.index = 7;
  state.work.publish("https://a.example", work);
  struct Case {
    uint32_t pause;
    std::string shown;
  } cases[] = {
      {PAUSE_BY_USER, "\r  paused: by the user | 0 accepted, 0 rejected | https://a.example | 0 hashes"},
      {PAUSE_NO_WORK | PAUSE_BY_USER, "\r  paused: by the user, no work | 0 accepted, 0 rejected"},
      {0, "\r  mining 0 H/s | 0 accepted, 0 rejected | https://a.example | 0 hashes"},
  };
  double paused_before = supervisor->paused_seconds();
  for (const Case& c : cases) {
    state.pause = c.pause;
    const std::string out = run_ticks(5);
    EXPECT_EQ(out.rfind(c.shown, 0), 0u) << out;
    if (c.pause != 0) {
      EXPECT_NEAR(supervisor->paused_seconds() - paused_before, 1.0, 1e-9);
    } else {
      EXPECT_EQ(supervisor->paused_seconds(), paused_before) << "mining time is not paused time";
    }
    paused_before = supervisor->paused_seconds();
  }
}

// The live line keeps within the terminal's width, whatever it is, and is
// drawn again at once, to the new width, when the terminal is resized.
TEST_F(SupervisorTest, LiveLineFitsTheWidthAndFollowsAResize) {
  int columns = 80;
  bool resized = false;
  Supervisor::Hooks hooks = world.hooks();
  hooks.width = [&] { return columns; };
  hooks.resized = [&] { return std::exchange(resized, false); };
  supervisor = std::make_unique<Supervisor>(state, world.now, hooks);
  Work work;
  work.index = 7;
  state.work.publish("https://a-node-with-a-rather-long-name.example:4431", work);
  state.total_attempts = 123456789;
  state.shares.accepted = 12345;
  std::string out = run_ticks(5);
  // The node does not fit: it and the fields after it are left out.
  EXPECT_EQ(out, "\r  mining 123456789 H/s | 12345 accepted, 0 rejected");
  columns = 140;
  resized = true;
  out = run_ticks(1);
  EXPECT_EQ(out, "\r  mining 123456789 H/s | 12345 accepted, 0 rejected | "
                 "https://a-node-with-a-rather-long-name.example:4431 | 123456789 hashes | 1s");

  columns = 40;
  resized = true;
  out = run_ticks(1);  // at once, not a second later
  EXPECT_EQ(out, "\r  mining 123456789 H/s") << "the fields that fit, whole";
  columns = 12;  // drawn as for 20 columns, where even the first field is cut
  resized = true;
  out = run_ticks(1);
  EXPECT_EQ(out, "\r  mining 123456789 ");
  EXPECT_EQ(run_ticks(1), "") << "no resize, no new drawing";
}

}  // namespace

namespace {

// A node's answer to a share said its work is over (a closed block, a stale
// rejection): new work is fetched at the next tick, without waiting for the
// poll, and a request that a walk has answered is not answered again.
TEST_F(SupervisorTest, ASharesAnswerThatTheWorkIsOverFetchesNewWorkAtTheNextTick) {
  run_ticks(2);
  state.new_work_wanted = true;
  run_ticks(1);
  EXPECT_EQ(world.log, (std::vector<std::string>{"refresh@3"})) << "no poll is due: the walk runs alone";
  EXPECT_FALSE(state.new_work_wanted.load());
  run_ticks(12);
  EXPECT_EQ(world.log, (std::vector<std::string>{"refresh@3", "poll@15"})) << "the poll keeps its own rhythm";
}

// The loop ends when the run does: a stop request or a failed thread.
TEST_F(SupervisorTest, RunReturnsOnceTheRunHasEnded) {
  world.polls = {Poll::Same};
  Supervisor::Hooks hooks = world.hooks();
  hooks.sleep = [this](std::chrono::nanoseconds d) {
    world.now += d;
    if (world.now - world.start >= 2s) state.fail("worker thread 1 failed: RAND_bytes failed");
  };
  supervisor = std::make_unique<Supervisor>(state, world.now, hooks);
  testing::internal::CaptureStdout();
  supervisor->run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(world.now - world.start, 2000ms);
  EXPECT_EQ(state.failure(), "worker thread 1 failed: RAND_bytes failed");
}

}  // namespace

namespace {

// The supervisor's real sleep between ticks ends as soon as a share's answer
// asks for new work, or the run ends; otherwise it lasts the whole tick.
TEST(SupervisorSleep, EndsEarlyForNewWorkOrTheEndOfTheRun) {
  for (const bool end_of_run : {false, true}) {
    SCOPED_TRACE(end_of_run ? "the run ends" : "new work is wanted");
    MiningState state(64);
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      if (end_of_run) {
        state.end_run();
      } else {
        state.want_new_work();
      }
    });
    const auto before = Clock::now();
    state.sleep_unless_news(60s);
    const auto took = Clock::now() - before;
    other.join();
    EXPECT_LT(took, 30s) << "woken, not slept out";
    EXPECT_EQ(state.new_work_wanted.load(), !end_of_run);
  }
  MiningState quiet(64);
  const auto before = Clock::now();
  quiet.sleep_unless_news(100ms);
  EXPECT_GE(Clock::now() - before, 100ms) << "nothing to wake it: the whole tick";
}

}  // namespace
