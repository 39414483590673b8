// The Linux power-supply tree read from fixture trees laid out as sysfs lays
// them out: laptops on mains and on battery, desktops, the batteries of
// devices, USB-C ports, broken and hostile trees. Portable (plain files):
// also run under Wine.
#include "platform/power_source.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using test_support::TempDir;
using test_support::write_file;

// supply name -> attribute name -> content (sysfs ends each with a line feed).
using Tree = std::map<std::string, std::map<std::string, std::string>>;

void lay_out(const std::string& root, const Tree& tree) {
  for (const auto& [supply, attributes] : tree) {
    std::filesystem::create_directories(root + "/" + supply);
    for (const auto& [name, content] : attributes) write_file(root + "/" + supply + "/" + name, content);
  }
}

const std::map<std::string, std::string> kAcOnline = {{"type", "Mains\n"}, {"online", "1\n"}};
const std::map<std::string, std::string> kAcOffline = {{"type", "Mains\n"}, {"online", "0\n"}};
const std::map<std::string, std::string> kBatteryDischarging = {{"type", "Battery\n"}, {"status", "Discharging\n"},
                                                                {"scope", "System\n"}};
const std::map<std::string, std::string> kBatteryCharging = {{"type", "Battery\n"}, {"status", "Charging\n"}};

TEST(PowerSupplyTree, OnBatteryOnlyWhenMainsIsOffAndTheSystemBatteryDischarges) {
  struct Case {
    const char* what;
    Tree tree;
    bool on_battery;
  };
  const std::vector<Case> cases = {
      {"laptop on mains, charging", {{"AC", kAcOnline}, {"BAT0", kBatteryCharging}}, false},
      {"laptop unplugged", {{"AC", kAcOffline}, {"BAT0", kBatteryDischarging}}, true},
      {"two batteries, one discharging",
       {{"ADP1", kAcOffline}, {"BAT0", kBatteryCharging}, {"BAT1", kBatteryDischarging}},
       true},
      {"unplugged, battery full (not discharging)",
       {{"AC", kAcOffline}, {"BAT0", {{"type", "Battery\n"}, {"status", "Full\n"}}}},
       false},
      {"USB-C port without a cable, mains online",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}, {"online", "0\n"}}},
        {"AC", kAcOnline},
        {"BAT0", kBatteryDischarging}},
       false},
      {"charging over USB-C only",
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}, {"online", "1\n"}}},
        {"AC", kAcOffline},
        {"BAT0", kBatteryDischarging}},
       false},
      {"desktop: no supplies at all", {}, false},
      {"desktop with a wireless mouse's battery",
       {{"hidpp_battery_0", {{"type", "Battery\n"}, {"status", "Discharging\n"}, {"scope", "Device\n"}}}},
       false},
      {"unplugged laptop and a discharging mouse",
       {{"AC", kAcOffline},
        {"hidpp_battery_0", {{"type", "Battery\n"}, {"status", "Discharging\n"}, {"scope", "Device\n"}}}},
       false},
      {"battery without a mains supply to say it is off", {{"BAT0", kBatteryDischarging}}, false},
      {"values without line feeds", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"},
       {"status", "Discharging"}}}}, true},
      {"mains with no online file", {{"AC", {{"type", "Mains\n"}}}, {"BAT0", kBatteryDischarging}}, false},
      {"a type that only starts like Mains",
       {{"AC", {{"type", "MainsX\n"}, {"online", "0\n"}}}, {"BAT0", kBatteryDischarging}},
       false},
      {"a huge status file", {{"AC", kAcOffline}, {"BAT0", {{"type", "Battery\n"},
       {"status", "Discharging" + std::string(1 << 20, 'x')}}}}, false},
      {"hidden entries are not supplies", {{".AC", kAcOffline}, {"BAT0", kBatteryDischarging}}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    lay_out(dir.path(), c.tree);
    PowerSupplyTree tree(dir.path());
    EXPECT_EQ(tree.on_battery(), c.on_battery) << c.what;
  }
}

TEST(PowerSupplyTree, AMissingOrUnreadableTreeIsMains) {
  TempDir dir;
  EXPECT_FALSE(PowerSupplyTree(dir / "absent").on_battery());
  write_file(dir / "a-file", "Mains\n");
  EXPECT_FALSE(PowerSupplyTree(dir / "a-file").on_battery());
  // Supplies whose attributes are directories, not files.
  std::filesystem::create_directories(dir / "tree/AC/type");
  std::filesystem::create_directories(dir / "tree/BAT0/status");
  EXPECT_FALSE(PowerSupplyTree(dir / "tree").on_battery());
}

#ifndef _WIN32
// A FIFO where an attribute should be is not opened: it would wait for a
// writer, and hold the poll (and the stop) for ever.
TEST(PowerSupplyTree, AFifoIsNotWaitedOn) {
  TempDir dir;
  lay_out(dir.path(), {{"AC", {{"type", "Mains\n"}}}, {"BAT0", kBatteryDischarging}});
  ASSERT_EQ(mkfifo((dir / "AC/online").c_str(), 0600), 0);
  EXPECT_FALSE(PowerSupplyTree(dir.path()).on_battery());
}
#endif

// The tree is read again at every call: a cable pulled and put back is seen.
TEST(PowerSupplyTree, FollowsTheTreeAsItChanges) {
  TempDir dir;
  lay_out(dir.path(), {{"AC", kAcOnline}, {"BAT0", kBatteryCharging}});
  PowerSupplyTree tree(dir.path());
  EXPECT_FALSE(tree.on_battery());
  lay_out(dir.path(), {{"AC", kAcOffline}, {"BAT0", kBatteryDischarging}});
  EXPECT_TRUE(tree.on_battery());
  lay_out(dir.path(), {{"AC", kAcOnline}, {"BAT0", kBatteryCharging}});
  EXPECT_FALSE(tree.on_battery());
}

}  // namespace
