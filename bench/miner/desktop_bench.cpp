// What one poll of the battery and activity pauses costs: a read of a
// power-supply tree (a laptop's two supplies, as sysfs lays them out), and
// one run of a busctl (here a shell script that answers as busctl does:
// the cost of starting a program, which the real one adds its bus call to).
#include "platform/idle_source.h"
#include "platform/power_source.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A directory of the run's own, removed at its end.
struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velquor-desktop-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& scratch() {
  static const Scratch dir;
  return dir.path;
}

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

void BM_PowerSupplyTree(benchmark::State& state) {
  const std::filesystem::path root = scratch() / "power_supply";
  write(root / "AC/type", "Mains\n");
  write(root / "AC/online", "0\n");
  write(root / "BAT0/type", "Battery\n");
  write(root / "BAT0/status", "Discharging\n");
  PowerSupplyTree tree(root);
  for (auto _ : state) benchmark::DoNotOptimize(tree.on_battery());
}
BENCHMARK(BM_PowerSupplyTree);

void BM_SystemPowerSupplyTree(benchmark::State& state) {
  PowerSupplyTree tree;  // this machine's own /sys/class/power_supply
  for (auto _ : state) benchmark::DoNotOptimize(tree.on_battery());
}
BENCHMARK(BM_SystemPowerSupplyTree);

void BM_BusctlRun(benchmark::State& state) {
  const std::filesystem::path script = scratch() / "busctl";
  write(script, "#!/bin/sh\nprintf 'b true\\nt 1\\n'\n");
  chmod(script.c_str(), 0700);
  LogindIdle idle(script.string());
  for (auto _ : state) benchmark::DoNotOptimize(idle.read());
}
BENCHMARK(BM_BusctlRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
