/*
 * Answers questions about a process from the text files Linux keeps under /proc: status_kib looks
 * for a named line in status, and cpu_seconds adds up two tick counts from stat. A file that
 * cannot be opened reads as empty, so both then return -1.
 */
#include "tests/support/process_memory.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {

long status_kib(const std::string& field, const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

double cpu_seconds(const std::string& pid) {
#ifdef _WIN32
  (void)pid;
  return -1;
#else
  std::ifstream stat("/proc/" + pid + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which sits in parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // The last parenthesis ends the name even if the name holds one itself; two characters on, field
  // 3 begins.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
#endif
}

}  // namespace test_support
