// The Windows sources of --pause-on-battery and --pause-on-active as the
// system (here Wine) answers them: both are there, both answer.
#include "platform/idle_source.h"
#include "platform/power_source.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

TEST(WindowsDesktopSources, TheIdleTimeIsAlwaysAvailable) {
  std::string why_not = "left over";
  std::unique_ptr<IdleSource> idle = system_idle_source(why_not);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(why_not, "");
  const IdleReading r = idle->read();
  ASSERT_TRUE(r.known) << r.problem;
  EXPECT_GE(r.idle_seconds, 0.0);
  // Never longer than the system has been up (the 32-bit difference does not
  // run wild).
  EXPECT_LE(r.idle_seconds, static_cast<double>(GetTickCount64()) / 1000.0 + 1.0);
}

TEST(WindowsDesktopSources, ThePowerStatusAgreesWithTheSystem) {
  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(system_power_source()->on_battery(), status.ACLineStatus == 0);
}

}  // namespace
