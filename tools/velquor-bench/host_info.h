// What velquor-bench says about the machine it measures, so that figures from
// different machines can be compared: the CPU model, its cores, its caches and
// its memory. Every item may be unknown (a platform that does not say); the
// report then says so instead of guessing. The only platform code of the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct HostInfo {
  std::string cpu_model;                   // empty when unknown
  unsigned hardware_threads = 0;           // 0 when unknown
  std::optional<unsigned> cores;           // physical cores
  std::optional<uint64_t> l1d, l2, l3;     // bytes of one cache of each level
  std::optional<uint64_t> memory;          // bytes of installed memory
};

HostInfo host_info();

// The pieces read from system texts, for the tests: the first "model name"
// of a /proc/cpuinfo text (trimmed, at most 200 characters), and its count of
// distinct (physical id, core id) pairs, nothing when it names none.
std::string cpuinfo_model(const std::string& cpuinfo);
std::optional<unsigned> cpuinfo_cores(const std::string& cpuinfo);
// A sysfs cache size such as "32K", "1024K" or "32M", in bytes.
std::optional<uint64_t> cache_size_bytes(const std::string& text);

// "32 KiB", "1 MiB", "62.8 GiB": the unit that keeps the number readable.
std::string size_text(uint64_t bytes);
