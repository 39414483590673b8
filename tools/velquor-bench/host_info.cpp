/*
 * Collects what the bench reports about the machine: CPU model, physical cores, hardware threads,
 * cache sizes and memory. One of two host_info() bodies is compiled: the Windows one asks the
 * registry and system calls, the other reads /proc, sysfs and sysconf. The text parsers above them
 * take strings instead of opening files, so they work on any platform. A source that fails leaves
 * its item empty or unset, and the remaining items are still gathered.
 */
#include "tools/velquor-bench/host_info.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <vector>
#else
#include <unistd.h>
#include <fstream>
#endif

namespace {

// Bytes of a system text read at most: these are small files, and a strange
// system cannot make the tool read without end.
constexpr size_t TEXT_LIMIT = 1 << 20;
constexpr size_t MODEL_LIMIT = 200;

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// "key : value" lines of a cpuinfo text, in order.
template <class F>
void each_field(const std::string& text, F&& f) {
  // The split is at the first colon, so later colons stay in the value. A line with no colon gives
  // an empty key, which callers can take as the end of a block.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      f(std::string(), std::string());  // a blank line ends a processor's block
      continue;
    }
    f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

}  // namespace

std::string cpuinfo_model(const std::string& cpuinfo) {
  std::string model;
  each_field(cpuinfo, [&](const std::string& key, const std::string& value) {
    // The first non-empty name wins; later processors repeat the key.
    if (model.empty() && key == "model name") model = value.substr(0, MODEL_LIMIT);
  });
  return model;
}

// Hardware threads of one core repeat the same pair, so the set counts it once. Core ids can
// repeat across sockets: (0, 0) and (1, 0) are two cores.
std::optional<unsigned> cpuinfo_cores(const std::string& cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core;
  bool has_core = false;
  // A block without a core id adds nothing, and clearing the ids keeps them from leaking into the
  // next processor.
  auto end_block = [&] {
    if (has_core) cores.emplace(physical, core);
    physical.clear();
    core.clear();
    has_core = false;
  };
  each_field(cpuinfo, [&](const std::string& key, const std::string& value) {
    if (key.empty()) {
      end_block();
    } else if (key == "physical id") {
      physical = value;
    } else if (key == "core id") {
      core = value;
      has_core = true;
    }
  });
  // The text may end without a blank line, so the last block is closed here.
  end_block();
  if (cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

std::optional<uint64_t> cache_size_bytes(const std::string& text) {
  const std::string t = trim(text);
  size_t digits = 0;
  while (digits < t.size() && digits < 12 && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // Twelve digits or more are refused, so stoull gets 1 to 11 digits and cannot throw.
  if (digits == 0 || digits == 12) return std::nullopt;
  const uint64_t n = std::stoull(t.substr(0, digits));
  const std::string unit = t.substr(digits);
  if (unit.empty()) return n;
  if (unit == "K") return n << 10;
  if (unit == "M") return n << 20;
  if (unit == "G") return n << 30;
  return std::nullopt;
}

// GiB is rounded to one decimal, while MiB and KiB are used only for exact multiples: 1572864
// bytes is 1.5 MiB, so it prints as "1536 KiB".
std::string size_text(uint64_t bytes) {
  char text[64];
  if (bytes >= (uint64_t(1) << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(uint64_t(1) << 30));
  } else if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0) {
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  } else if (bytes >= 1024 && bytes % 1024 == 0) {
    std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

#if defined(_WIN32)

namespace {

std::string registry_cpu_model() {
  char name[256] = {};
  // The byte held back stays zero, so the name is terminated.
  DWORD size = sizeof name - 1;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                   RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
    return "";
  }
  return trim(std::string(name)).substr(0, MODEL_LIMIT);
}

}  // namespace

HostInfo host_info() {
  HostInfo info;
  info.cpu_model = registry_cpu_model();
  info.hardware_threads = std::thread::hardware_concurrency();
  DWORD length = 0;
  // With no buffer this call only reports the length needed.
  GetLogicalProcessorInformationEx(RelationAll, nullptr, &length);
  if (length > 0 && length <= TEXT_LIMIT) {
    std::vector<char> buffer(length);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (GetLogicalProcessorInformationEx(RelationAll, first, &length)) {
      unsigned cores = 0;
      for (DWORD at = 0; at < length;) {
        const auto* item = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
        // Records vary in length and Size leads to the next one; a zero would loop forever.
        if (item->Size == 0) break;
        if (item->Relationship == RelationProcessorCore) ++cores;
        if (item->Relationship == RelationCache) {
          const CACHE_RELATIONSHIP& c = item->Cache;
          // The first cache of each level is kept. L1 instruction caches are passed over.
          if (c.Level == 1 && c.Type == CacheData && !info.l1d) info.l1d = c.CacheSize;
          if (c.Level == 2 && !info.l2) info.l2 = c.CacheSize;
          if (c.Level == 3 && !info.l3) info.l3 = c.CacheSize;
        }
        at += item->Size;
      }
      if (cores > 0) info.cores = cores;
    }
  }
  MEMORYSTATUSEX memory{};
  // GlobalMemoryStatusEx fails unless dwLength is set first.
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) info.memory = memory.ullTotalPhys;
  return info;
}

#else

namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string text(TEXT_LIMIT, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes actually read, since a short file ends the read early.
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

}  // namespace

HostInfo host_info() {
  HostInfo info;
  const std::string cpuinfo = read_text("/proc/cpuinfo");
  info.cpu_model = cpuinfo_model(cpuinfo);
  info.cores = cpuinfo_cores(cpuinfo);
  info.hardware_threads = std::thread::hardware_concurrency();
  // The caches of the first CPU, as sysfs lists them (Linux).
  for (int index = 0; index < 8; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    const std::string level = trim(read_text(dir + "level"));
    // A missing index reads as empty text, which ends the list.
    if (level.empty()) break;
    const std::string type = trim(read_text(dir + "type"));
    const std::optional<uint64_t> size = cache_size_bytes(read_text(dir + "size"));
    if (!size) continue;
    if (level == "1" && type == "Data") info.l1d = size;
    if (level == "2") info.l2 = size;
    if (level == "3") info.l3 = size;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure. Widening before multiplying avoids overflow where long has 32
  // bits.
  if (pages > 0 && page > 0) info.memory = uint64_t(pages) * uint64_t(page);
  return info;
}

#endif
