#include "miner/cli.h"

#include "miner/startup.h"
#include "wallet/wallet_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

constexpr const char* kWalletSubdir = "/.tessamar";
constexpr const char* kFallbackProgramName = "velquor-miner";

bool is_blank(char c) {
  // The white space of the C locale, which strtol skips.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The option the name selects, or null when it names none.
std::string* option_slot(std::string_view name, CommandLine& options, std::string& threads_text) {
  if (name == "--wallet") return &options.wallet_name;
  if (name == "--wallet-password-env") return &options.password_env;
  if (name == "--nodes") return &options.node_list;
  if (name == "--threads") return &threads_text;
  if (name == "--wallet-dir") return &options.wallet_dir;
  return nullptr;
}

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool parse_thread_count(const std::string& text, int& threads) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The magnitude is capped just past the int range, so it cannot overflow.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  if (digits == 0) return false;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  threads = static_cast<int>(value);
  return true;
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv, int default_threads) {
  ParsedCommandLine parsed;
  parsed.options.threads = default_threads;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      parsed.outcome = ParseOutcome::help;
      return parsed;
    }
    std::string threads_text;
    std::string* slot = option_slot(name, parsed.options, threads_text);
    if (slot == nullptr) {
      parsed.outcome = ParseOutcome::unknown_argument;
      parsed.argument = argv[i];
      return parsed;
    }
    if (i + 1 >= argc) {
      parsed.outcome = ParseOutcome::missing_value;
      return parsed;
    }
    *slot = argv[i + 1];
    if (slot == &threads_text && !parse_thread_count(threads_text, parsed.options.threads)) {
      parsed.outcome = ParseOutcome::bad_thread_count;
      parsed.argument = threads_text;
      return parsed;
    }
  }
  return parsed;
}

int default_thread_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return hardware > INT32_MAX ? INT32_MAX : static_cast<int>(hardware);
}

std::string derive_wallet_dir(const char* home, const char* userprofile) {
  std::string dir = is_set(home) ? home : is_set(userprofile) ? userprofile : ".";
  dir += kWalletSubdir;
  return dir;
}

std::string wallet_dir_from_environment() {
  return derive_wallet_dir(std::getenv("HOME"), std::getenv("USERPROFILE"));
}

const std::vector<std::string>& builtin_nodes() {
  static const std::vector<std::string> nodes = {
      "https://node1.velquor.network",
      "https://node2.velquor.network",
  };
  return nodes;
}

std::vector<std::string> candidate_node_list(const std::string& node_list) {
  if (node_list.empty()) return builtin_nodes();
  std::vector<std::string> nodes;
  std::size_t start = 0;
  while (start <= node_list.size()) {
    std::size_t comma = node_list.find(',', start);
    if (comma == std::string::npos) comma = node_list.size();
    if (comma > start) nodes.push_back(node_list.substr(start, comma - start));
    start = comma + 1;
  }
  return nodes;
}

void print_usage(const char* program_name) {
  std::fprintf(stderr,
               "usage: %s --wallet WALLET [--wallet-password-env VAR] [--nodes URL,URL,...] [--threads N] "
               "[--wallet-dir DIR]\n",
               program_name);
}

int run_miner(int argc, char** argv, int (*self_test)()) {
  std::printf("Velquor Miner Version %s\n", VELQUOR_MINER_VERSION);
  // The banner comes first even when both streams go to the same place.
  std::fflush(stdout);

  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kFallbackProgramName;
  const ParsedCommandLine parsed = parse_command_line(argc, argv, default_thread_count());
  switch (parsed.outcome) {
    case ParseOutcome::proceed:
      break;
    case ParseOutcome::help:
      print_usage(program);
      return 0;
    case ParseOutcome::unknown_argument:
      std::fprintf(stderr, "unknown argument: %s\n", parsed.argument.c_str());
      print_usage(program);
      return 2;
    case ParseOutcome::missing_value:
      print_usage(program);
      return 2;
    case ParseOutcome::bad_thread_count:
      std::fprintf(stderr, "invalid --threads value (not a whole number within int range): %s\n",
                   parsed.argument.c_str());
      print_usage(program);
      return 2;
  }

  const CommandLine& command_line = parsed.options;
  if (command_line.wallet_name.empty()) {
    print_usage(program);
    return 2;
  }
  if (!is_plain_wallet_name(command_line.wallet_name)) {
    std::fprintf(stderr, "a wallet name cannot contain a path separator: %s\n", command_line.wallet_name.c_str());
    print_usage(program);
    return 2;
  }

  StartupOptions options;
  options.wallet_name = command_line.wallet_name;
  options.password_env = command_line.password_env;
  options.wallet_dir = command_line.wallet_dir.empty() ? wallet_dir_from_environment() : command_line.wallet_dir;
  options.threads = command_line.threads;
  options.candidate_nodes = candidate_node_list(command_line.node_list);

  // Nothing has been asked of the user and nothing has gone to the network yet.
  if (self_test() == 0) {
    std::fputs("Velquor self-test FAILED -- refusing to mine with a broken build.\n", stderr);
    return 1;
  }
  return start_mining(options);
}
