// velquor-soak MINUTES [--seed N] [--threads N] [--quiet]: runs the real miner
// against the test node under random faults for MINUTES minutes and prints a
// summary; exits with 1 if the miner crashed, hung, sent an invalid share or
// outgrew its memory bound.
#include "tests/miner/soak_driver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Help asked for goes to standard output with status 0; a problem goes to standard error with
// status 2, distinct from the 1 of a failed soak. Because it never returns, number() and seed()
// may end with a call to it.
[[noreturn]] void usage(const char* problem) {
  if (problem) std::fprintf(stderr, "velquor-soak: %s\n", problem);
  std::fprintf(problem ? stderr : stdout,
               "usage: velquor-soak MINUTES [--seed N] [--threads N] [--quiet]\n"
               "  MINUTES      how long to mine under faults (a decimal number, more than 0)\n"
               "  --seed N     make the same random choices as an earlier run (its seed is printed);\n"
               "               their timing still depends on the miner\n"
               "  --threads N  the miner's worker threads (default 2)\n"
               "  --quiet      print only the summary, not every injected fault\n");
  std::exit(problem ? 2 : 0);
}

// stod() stops at the first character it cannot use, so "5x" gives 5 with used at 1; comparing
// with the length refuses it. Text that is no number, or out of range, throws and ends in usage()
// too.
double number(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  usage((std::string(what) + " needs a number, not \"" + text + "\"").c_str());
}

uint64_t seed(const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used);
    // stoull() accepts a minus sign and wraps, turning "-1" into 18446744073709551615, hence the
    // look at the first character. Empty text has already thrown by then.
    if (used == text.size() && text[0] != '-') return v;
  } catch (const std::exception&) {
  }
  usage(("--seed needs a whole number, not \"" + text + "\"").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  SoakOptions options;
  bool have_minutes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value, so the loop does not take it for an argument of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((arg + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") usage(nullptr);
    else if (arg == "--seed") options.seed = seed(value());
    else if (arg == "--threads") options.threads = static_cast<int>(number(value(), "--threads"));
    else if (arg == "--quiet") options.quiet = true;
    else if (!have_minutes) {
      // The first argument that matches no option is read as MINUTES, so an unknown option in this
      // place is reported as not being a number.
      options.minutes = number(arg, "MINUTES");
      have_minutes = true;
    } else usage(("unexpected argument " + arg).c_str());
  }
  // Written as a negation so that "nan", which stod() accepts, is refused as well; a test for <= 0
  // would let it pass.
  if (!have_minutes || !(options.minutes > 0)) usage("MINUTES must be more than 0");
  // The number was cut to an int before this test, so 0.5 arrives as 0 and is refused.
  if (options.threads < 1) usage("--threads must be at least 1");
  return run_soak(options);
}
