#include "platform/power_source.h"

#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

// The first line of a small sysfs attribute, without its line feed; empty
// when it cannot be read. At most 64 bytes are read: the values looked at
// are single words.
std::string attribute(const std::filesystem::path& file) {
  // Regular files only: opening a FIFO put there would wait for a writer.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  char buffer[64];
  in.read(buffer, sizeof buffer);
  std::string text(buffer, static_cast<size_t>(in.gcount()));
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

bool PowerSupplyTree::on_battery() {
  bool mains_offline = false;
  bool mains_online = false;
  bool discharging = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  size_t looked_at = 0;
  for (; !ec && it != std::filesystem::directory_iterator() && looked_at < MAX_SUPPLIES; it.increment(ec)) {
    const std::filesystem::path supply = it->path();
    ++looked_at;
    if (supply.filename().string().rfind('.', 0) == 0) continue;
    const std::string type = attribute(supply / "type");
    if (type == "Mains" || type == "USB") {
      const std::string online = attribute(supply / "online");
      if (online == "1") mains_online = true;
      if (online == "0") mains_offline = true;
    } else if (type == "Battery") {
      if (attribute(supply / "scope") == "Device") continue;  // a mouse's or a headset's battery
      if (attribute(supply / "status") == "Discharging") discharging = true;
    }
  }
  return mains_offline && !mains_online && discharging;
}

#if defined(_WIN32)
namespace {

class WindowsPower : public PowerSource {
 public:
  bool on_battery() override {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return false;
    return status.ACLineStatus == 0;
  }
};

}  // namespace

std::unique_ptr<PowerSource> system_power_source(const std::filesystem::path& tree_root) {
  if (!tree_root.empty()) return std::make_unique<PowerSupplyTree>(tree_root);
  return std::make_unique<WindowsPower>();
}
#else
std::unique_ptr<PowerSource> system_power_source(const std::filesystem::path& tree_root) {
  if (!tree_root.empty()) return std::make_unique<PowerSupplyTree>(tree_root);
  return std::make_unique<PowerSupplyTree>();
}
#endif
