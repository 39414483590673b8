/*
 * Makes and removes the scratch directories of tests and moves whole files in and out of them. A
 * TempDir takes a new directory from make_temp_dir, which has one form for Windows and one for
 * POSIX, and its destructor deletes it unless told to keep it. The file helpers hold no state and
 * throw with the path in the message.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace {

#ifdef _WIN32
// Windows has no mkdtemp: a name from the process id, a counter and the
// clock, taken only when creating it makes a new directory.
std::string make_temp_dir() {
  char base[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPath failed");
  // Kept across calls, so two directories made within one clock tick still get different names.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = std::string(base) + "velquor-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(GetTickCount64());
    std::error_code error;
    // False covers a name that already exists as well as an error; either way the loop tries the
    // next counter value.
    if (std::filesystem::create_directory(path, error)) return path;
  }
  throw std::runtime_error("cannot make a temporary directory");
}
#else
std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
#endif

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  if (std::getenv("VELQUOR_KEEP_TEMP") != nullptr) return;
  // With an error code, remove_all does not throw on a failed removal, which in a destructor would
  // end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

unsigned file_mode(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  // Drops the file type bits, so a plain file with mode 0600 gives 0600 and not 0100600.
  return info.st_mode & 07777;
}

}  // namespace test_support
