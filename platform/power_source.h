// Whether the machine runs on its battery: what --pause-on-battery asks
// before every poll. A small interface, so that the miner's pause logic is
// tested with a source of the test's own.
//
// Windows asks GetSystemPowerStatus; Linux reads the power-supply tree of
// sysfs, which PowerSupplyTree can also read from any other directory (a
// fixture in the tests). When the system says nothing, the machine counts as
// on mains: a miner that cannot tell goes on mining.
#pragma once

#include <filesystem>
#include <memory>

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  virtual bool on_battery() = 0;
};

// A Linux power-supply tree (/sys/class/power_supply): one directory per
// supply, each with a "type" file and, by type, "online" (Mains, USB) or
// "status" (Battery). On battery means: a Mains or USB supply says online 0,
// none says online 1, and a battery of the system (not one of a device such
// as a wireless mouse, "scope" Device) says Discharging. Anything else,
// a missing or unreadable tree among it, is mains. Files are read in small
// bounded pieces, regular files only, and at most MAX_SUPPLIES entries of
// the directory are looked at.
class PowerSupplyTree : public PowerSource {
 public:
  static constexpr size_t MAX_SUPPLIES = 64;
  static constexpr const char* SYSTEM_ROOT = "/sys/class/power_supply";

  explicit PowerSupplyTree(std::filesystem::path root = SYSTEM_ROOT) : root_(std::move(root)) {}
  bool on_battery() override;

 private:
  std::filesystem::path root_;
};

// The system's own source: GetSystemPowerStatus on Windows (ACLineStatus 0
// is battery; 1 and unknown are mains), the power-supply tree elsewhere,
// read from `tree_root` when that is not empty.
std::unique_ptr<PowerSource> system_power_source(const std::filesystem::path& tree_root = {});
