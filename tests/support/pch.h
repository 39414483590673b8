// The headers that nearly every test file parses: the standard library parts
// the tests use most, GoogleTest and nlohmann-json. Compiled once per build
// tree (velquor_test_pch) and force-included into the test programs named in
// velquor_reuse_test_pch.
//
// Only portable headers belong here: the same file serves the Windows build,
// where a system header before a test's own NOMINMAX or WIN32_LEAN_AND_MEAN
// would change what that test compiles. POSIX headers, cpp-httplib (a few
// files only, and its socket headers' macros) and our own headers stay in
// the files that include them.
#ifndef VELQUOR_TESTS_SUPPORT_PCH_H
#define VELQUOR_TESTS_SUPPORT_PCH_H

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#endif
