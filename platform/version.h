// The project's version, as its CMake project states it, and the one form in
// which every program names itself and that version.
#pragma once

#include <cstdio>

#ifndef VELQUOR_VERSION
#error "VELQUOR_VERSION is set by platform/CMakeLists.txt from the project's version"
#endif

// "Velquor Miner Version 1.0" on standard output, flushed: the miner's
// banner and each program's answer to --version. `product` is "Miner",
// "Wallet", "Bench", "Testnode".
inline void print_version_line(const char* product) {
  std::printf("Velquor %s Version %s\n", product, VELQUOR_VERSION);
  std::fflush(stdout);
}
