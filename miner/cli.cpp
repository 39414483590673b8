#include "miner/cli.h"

#include "miner/console_text.h"
#include "miner/password_file.h"
#include "net/node_url.h"
#include "net/user_trust.h"

#include "miner/api_address.h"
#include "miner/console.h"
#include "miner/console_control.h"
#include "miner/help_text.h"
#include "miner/startup.h"
#include "miner/thread_manners.h"
#include "wallet/wallet_directory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Shown in the usage line when argc is 0 or argv[0] is null, both of which the C standard permits.
constexpr const char* kFallbackProgramName = "velquor-miner";

// Spelled out instead of calling isspace, whose answer follows the current locale and which is
// undefined for a negative char.
bool is_blank(char c) {
  // The white space of the C locale, which strtol skips.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The option the name selects, or null when it names none. Options whose
// value is read further (numbers, lists) land in `text` first.
std::string* option_slot(std::string_view name, CommandLine& options, std::string& text) {
  if (name == "--wallet") return &options.wallet_name;
  if (name == "--wallet-password-env") return &options.password_env;
  if (name == "--wallet-password-file") return &options.password_file;
  if (name == "--nodes") return &options.node_list;
  if (name == "--wallet-dir") return &options.wallet_dir;
  if (name == "--output") return &options.output;
  if (name == "--api") return &options.api;
  if (name == "--api-token-env") return &options.api_token_env;
  if (name == "--api-token-file") return &options.api_token_file;
  if (name == "--ca-file") return &options.ca_file;
  if (name == "--tls-pin") return &options.tls_pin;
  if (name == "--threads" || name == "--status-interval" || name == "--cpu-priority" ||
      name == "--cpu-affinity" || name == "--pause-on-active") {
    return &text;
  }
  return nullptr;
}

// A whole number 0..limit, digits only.
bool parse_small_number(const std::string& text, long limit, long& value) {
  // Nine digits stay below 1,000,000,000, which fits even a 32-bit long, so the loop below cannot
  // overflow. Leading zeros count towards the nine: "005" is 5, but ten characters are refused
  // whatever their value.
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    // Signs, blanks and decimal points fail here: "+5", " 5" and "1.5" are all refused, unlike in
    // parse_thread_count, which takes a sign and leading white space.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // value is written only after this test, so a refused text leaves the caller's number as it was.
  if (v > limit) return false;
  value = v;
  return true;
}

// The value of an option that is read further; empty when it is good,
// otherwise what is wrong with it.
std::string read_value(std::string_view name, const std::string& text, CommandLine& options) {
  long value = 0;
  if (name == "--status-interval") {
    if (!parse_small_number(text, 86400, value)) return "invalid --status-interval value (seconds, 0 to 86400): " + text;
    options.status_interval = static_cast<double>(value);
  } else if (name == "--cpu-priority") {
    if (!parse_small_number(text, MAX_CPU_PRIORITY_LEVEL, value)) return "invalid --cpu-priority value (0 to 5): " + text;
    options.cpu_priority = static_cast<int>(value);
  } else if (name == "--pause-on-active") {
    if (!parse_small_number(text, MAX_ACTIVE_SECONDS, value) || value < 1) {
      return "invalid --pause-on-active value (seconds, 1 to " + std::to_string(MAX_ACTIVE_SECONDS) + "): " + text;
    }
    options.pause_on_active = static_cast<int>(value);
  } else if (name == "--cpu-affinity") {
    if (!parse_cpu_list(text, options.cpu_affinity)) {
      return "invalid --cpu-affinity value (processor numbers and ranges such as 0,2-5): " + text;
    }
  }
  return {};
}

// Consulted only when the output mode is auto. It looks at standard output alone, so a run
// redirected to a file gets the log form even if its keyboard input is still a terminal.
bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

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
  // Nothing may follow the digits: "8x", "1e9" or "0x10" are typing
  // mistakes, not 8, 1 and 0.
  if (i != text.size()) return false;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > MAX_THREADS) return false;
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
    if (name == "--version") {
      parsed.outcome = ParseOutcome::version;
      return parsed;
    }
    if (name == "--pause-on-battery") {
      // The one option without a value: the next argument is an option name.
      parsed.options.pause_on_battery = true;
      --i;
      continue;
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
    if (name == "--threads") {
      if (!parse_thread_count(threads_text, parsed.options.threads)) {
        parsed.outcome = ParseOutcome::bad_thread_count;
        parsed.argument = threads_text;
        return parsed;
      }
    } else if (slot == &threads_text) {
      const std::string problem = read_value(name, threads_text, parsed.options);
      if (!problem.empty()) {
        parsed.outcome = ParseOutcome::bad_value;
        parsed.argument = problem;
        return parsed;
      }
    } else if (name == "--output" && parsed.options.output != "auto" && parsed.options.output != "terminal" &&
               parsed.options.output != "log") {
      parsed.outcome = ParseOutcome::bad_value;
      parsed.argument = "invalid --output value (auto, terminal or log): " + parsed.options.output;
      return parsed;
    }
  }
  return parsed;
}

int default_thread_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell the number of hardware threads.
  if (hardware == 0) return 1;
  return hardware > INT32_MAX ? INT32_MAX : static_cast<int>(hardware);
}

const std::vector<std::string>& builtin_nodes() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid; candidate_node_list hands out a copy.
  static const std::vector<std::string> nodes = {
      "https://node1.velquor.network",
      "https://node2.velquor.network",
  };
  return nodes;
}

std::vector<std::string> candidate_node_list(const std::string& node_list) {
  // Only a wholly empty text selects the built-in nodes. A text of nothing but commas yields an
  // empty list.
  if (node_list.empty()) return builtin_nodes();
  std::vector<std::string> nodes;
  std::size_t start = 0;
  while (start <= node_list.size()) {
    std::size_t comma = node_list.find(',', start);
    // Treating the end of the text as a comma lets the last piece go through the same code and
    // then ends the loop. For "a,,b" the commas are at 1, 2 and 4 (the end): "a" is kept, the
    // empty piece at 2 is dropped, "b" is kept, and start becomes 5.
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

std::string miner_help(std::string_view program, HelpPlatform platform) {
  const bool windows = platform == HelpPlatform::Windows;
  HelpText help;
  help.synopsis(program_base_name(program),
                "--wallet WALLET [--wallet-password-env VAR] [--nodes URL,URL,...] [--threads N] "
                "[--wallet-dir DIR] [OPTION VALUE]...");
  help.paragraph(std::string("Velquor Miner Version ") + VELQUOR_MINER_VERSION +
                 ": mines with the wallet's key against the first node that hands out work.");
  help.blank().heading("Options (each takes the argument that follows it):").set_column(31);
  help.row("--wallet WALLET", "the wallet to mine for (required): DIR/wallet_WALLET.json");
  help.row("--wallet-dir DIR", windows ? "directory of the wallet files (default: %USERPROFILE%\\.tessamar, or "
                                         "%HOME%\\.tessamar when HOME is set)"
                                       : "directory of the wallet files (default: $HOME/.tessamar, else "
                                         "$USERPROFILE/.tessamar, else ./.tessamar)");
  help.row("--wallet-password-env VAR", "take the wallet password from the environment variable VAR");
  help.row("--wallet-password-file PATH",
           std::string("take it from the first line of PATH (") +
               secret_file_rule(windows) +
               "); without either, it is asked for on the terminal");
  help.row("--nodes URL,URL,...",
           "nodes to try, in this order (default: the two built-in nodes); https:// peers the nodes report are "
           "added after them");
  help.row("--ca-file PATH",
           "trust the CA certificates (PEM) in PATH as well as the built-in public roots: for nodes whose "
           "certificate a private CA signed; chain, host name and dates are still checked");
  help.row("--tls-pin sha256//BASE64",
           "every HTTPS node must also present this public key (the Base64 SHA-256 of its DER form; several "
           "joined by ;)");
  help.row("--threads N", "worker threads, at most 1024 (default: one per hardware thread); 0 or less mines nothing");
  help.row("--output auto|terminal|log",
           "terminal: a live status line with the messages scrolling above it; log: no live line, every line "
           "timestamped (for files and service managers); auto (default): terminal when standard output is one");
  help.row("--status-interval SECONDS", "a status line (rate, shares, node) every SECONDS, 0 for none (default 60)");
  help.row("--cpu-priority 0..5", windows ? "lower the workers' scheduling priority: 0 leaves it (default), 5 is "
                                            "the lowest (idle priority)"
                                          : "lower the workers' scheduling priority: 0 leaves it (default), 5 is "
                                            "the lowest (nice 19)");
  help.row("--cpu-affinity LIST", "run worker i on the i-th processor of LIST (e.g. 0,2-5), round robin");
  help.row("--api HOST:PORT",
           "serve the monitoring API (GET / a dashboard page for a browser, GET /1/summary, GET /metrics for "
           "Prometheus, POST /1/pause, POST /1/resume) "
           "on HOST:PORT; PORT alone is 127.0.0.1:PORT, [::1]:PORT for IPv6; off by default. An address other than "
           "loopback needs a token");
  help.row("--api-token-env VAR",
           "the API's bearer token from the environment variable VAR: every request must then send "
           "\"Authorization: Bearer TOKEN\"");
  help.row("--api-token-file PATH", std::string("the token from the first line of PATH (") +
                                        secret_file_rule(windows) +
                                        ")");
  help.row("--pause-on-battery",
           "idle the workers while the machine runs on battery, mine again on mains power (this option takes no "
           "value)");
  help.row("--pause-on-active SECONDS",
           windows ? "idle the workers while keyboard or mouse were used within the last SECONDS (1 to 86400)"
                   : "idle the workers while keyboard or mouse were used within the last SECONDS (1 to 86400); "
                     "Linux asks the login manager (systemd-logind), which calls the user idle after the desktop's "
                     "own delay; exit 2 where there is none to ask");
  help.row("--version", "print the version and exit");
  help.row("-h, --help", "this text");
  help.blank().heading("Keys while mining on a terminal:").set_column(12);
  help.row("h", "hash rate per thread");
  help.row("s", "shares: accepted, rejected and why, lost");
  help.row("p, r", "pause, resume");
  help.row("Ctrl-C", "stop, with the run's summary");
  help.blank().heading("Environment:").set_column(29);
  help.row("HOME, USERPROFILE", "where the default wallet directory is");
  help.row("VELQUOR_SIMD=scalar|avx2", "a narrower SIMD kernel than the widest the CPU runs");
  help.row("VELQUOR_COMPILED=no", "interpret the hash's programs instead of compiling them");
  if (!windows) {
    help.row("VELQUOR_POWER_SUPPLY_DIR",
             "a directory laid out like /sys/class/power_supply that --pause-on-battery reads instead of asking "
             "the system");
  }
  help.blank().heading("Exit status:").set_column(8);
  help.row("0", "help or version shown");
  help.row("1", "the self-test failed, the wallet could not be opened, or the API's address could not be bound");
  help.row("2", "usage or configuration error: an option, a node URL, a password or token file, a password "
                "variable that is not set, an API setting that is refused, a --ca-file that holds no CA "
                "certificate, --pause-on-active where the user's idle time cannot be had");
  if (windows) {
    help.row("-1073741510", "(0xC000013A) stopped by Ctrl-C, Ctrl-Break, closing the console window, logoff or "
                            "shutdown, after the run's summary");
  } else {
    help.row("130", "stopped by Ctrl-C (SIGINT), 143 by SIGTERM, 129 by SIGHUP, 131 by SIGQUIT: the process ends "
                    "by the signal after the run's summary");
  }
  help.blank().paragraph(manual_pointer("velquor-miner", platform));
  return help.str();
}

void print_help(const char* program_name) {
  std::fputs(miner_help(program_name, this_help_platform()).c_str(), stdout);
  std::fflush(stdout);
}

int run_miner(int argc, char** argv, int (*self_test)(), TrustAnchors anchors) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kFallbackProgramName;
  const ParsedCommandLine parsed = parse_command_line(argc, argv, default_thread_count());
  // A help request begins with its synopsis, so that `--help | less` shows it
  // first; the version is in the text.
  if (parsed.outcome == ParseOutcome::help) {
    print_help(program);
    return 0;
  }
  // The banner comes first even when both streams go to the same place.
  print_version_line("Miner");

  switch (parsed.outcome) {
    case ParseOutcome::proceed:
    case ParseOutcome::help:
      break;
    case ParseOutcome::version:
      return 0;  // the banner is the version
    case ParseOutcome::bad_value:
      std::fprintf(stderr, "%s\n", parsed.argument.c_str());
      print_usage(program);
      return 2;
    case ParseOutcome::unknown_argument:
      std::fprintf(stderr, "unknown argument: %s\n", parsed.argument.c_str());
      print_usage(program);
      return 2;
    case ParseOutcome::missing_value:
      print_usage(program);
      return 2;
    case ParseOutcome::bad_thread_count:
      std::fprintf(stderr, "invalid --threads value (a whole number up to %d): %s\n", MAX_THREADS,
                   parsed.argument.c_str());
      print_usage(program);
      return 2;
  }

  const CommandLine& command_line = parsed.options;
  if (command_line.wallet_name.empty()) {
    print_usage(program);
    return 2;
  }
  if (ApiConfig api; !command_line.api.empty()) {
    if (const std::string problem = parse_api_address(command_line.api, api); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      print_usage(program);
      return 2;
    }
  }
  if (command_line.api.empty() && (!command_line.api_token_env.empty() || !command_line.api_token_file.empty())) {
    std::fprintf(stderr, "--api-token-env and --api-token-file need --api\n");
    print_usage(program);
    return 2;
  }
  if (!command_line.api_token_env.empty() && !command_line.api_token_file.empty()) {
    std::fprintf(stderr, "give the API token by --api-token-env or by --api-token-file, not both\n");
    print_usage(program);
    return 2;
  }
  if (const std::string problem = wallet_name_problem(command_line.wallet_name); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    // A file name or path where the bare name belongs: say what to give.
    if (const std::optional<BareWalletName> bare = bare_wallet_name(command_line.wallet_name)) {
      std::fprintf(stderr, "--wallet takes the wallet's bare name and --wallet-dir its folder: %s--wallet %s\n",
                   bare->directory.empty() ? "" : ("--wallet-dir " + quoted_argument(bare->directory) + " ").c_str(),
                   quoted_argument(bare->name).c_str());
    }
    print_usage(program);
    return 2;
  }

  // Each node URL is checked before anything is asked of the user: a typing
  // mistake ends the run here, with its reason, instead of being retried.
  std::vector<std::string> candidates = candidate_node_list(command_line.node_list);
  std::vector<std::string> plain_remote;
  for (std::string& node : candidates) {
    const NodeUrlCheck check = check_node_url(node);
    if (!check.problem.empty()) {
      std::fprintf(stderr, "invalid node URL '%s': %s\n", node_text(node).c_str(), check.problem.c_str());
      print_usage(program);
      return 2;
    }
    node = check.url;
    if (check.plain_remote) plain_remote.push_back(node);
  }

  // The added trust is read and checked before anything is asked of the
  // user: a wrong file is a usage error, not a run of failed requests.
  TrustAnchors trust = anchors;
  if (!command_line.ca_file.empty()) {
    try {
      trust = trust.with_added_roots(read_ca_file(command_line.ca_file));
    } catch (const TrustRefused& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  if (!command_line.tls_pin.empty()) {
    if (const std::string problem = tls_pin_problem(command_line.tls_pin); !problem.empty()) {
      std::fprintf(stderr, "invalid --tls-pin value: %s\n", problem.c_str());
      print_usage(program);
      return 2;
    }
    trust = trust.with_pinned_keys(command_line.tls_pin);
  }

  StartupOptions options;
  options.wallet_name = command_line.wallet_name;
  options.password_env = command_line.password_env;
  options.wallet_dir = command_line.wallet_dir.empty() ? default_wallet_directory() : command_line.wallet_dir;
  // The hint for a missing wallet names the directory only when it is not
  // the one the wallet tool picks by itself.
  options.wallet_dir_given = !command_line.wallet_dir.empty() && command_line.wallet_dir != default_wallet_directory();
  options.password_file = command_line.password_file;
  options.threads = command_line.threads;
  options.candidate_nodes = candidates;
  options.console = command_line.output == "terminal" ? ConsoleMode::Terminal
                    : command_line.output == "log"    ? ConsoleMode::Log
                    : stdout_is_terminal()            ? ConsoleMode::Terminal
                                                      : ConsoleMode::Log;
  options.status_interval_seconds = command_line.status_interval;
  options.manners.priority_level = command_line.cpu_priority;
  options.manners.cpus = command_line.cpu_affinity;
  options.api_address = command_line.api;
  options.api_token_env = command_line.api_token_env;
  options.api_token_file = command_line.api_token_file;
  options.pause_on_battery = command_line.pause_on_battery;
  if (const char* dir = std::getenv("VELQUOR_POWER_SUPPLY_DIR"); dir != nullptr && options.pause_on_battery) {
    options.power_supply_dir = dir;
  }
  options.pause_on_active_seconds = command_line.pause_on_active;
  if (command_line.pause_on_active > 0) {
    // Asked here, so that a machine without an idle time costs no password.
    std::string why_not;
    options.idle_source = system_idle_source(why_not);
    if (!options.idle_source) {
      std::fprintf(stderr, "--pause-on-active is not available here: %s\n", console_text(why_not).c_str());
      return 2;
    }
  }

  // Nothing has been asked of the user and nothing has gone to the network yet.
  if (self_test() == 0) {
    std::fputs("Velquor self-test FAILED -- refusing to mine with a broken build.\n", stderr);
    return 1;
  }
  // From here on lines are written the way the run writes them (stamped in
  // a log, with their priority under the journal).
  set_console_mode(options.console);
  // On a terminal, rows are folded to its width from the first message on.
  if (options.console == ConsoleMode::Terminal) set_console_width(static_cast<size_t>(terminal_columns()));
  if (options.console == ConsoleMode::Log) {
    set_console_journal(standard_stream_on_journal(1), standard_stream_on_journal(2));
  }
  for (const std::string& node : plain_remote) {
    console_startup_problem_printf(ConsoleLevel::Warning,
                           "warning: %s is plain http:// to another machine: work and shares travel unencrypted and "
                           "can be changed on the way; use https:// where the node offers it.\n",
                           node_text(node).c_str());
  }
  if (options.threads <= 0) {
    // Kept as given (the miner then only fetches and polls), but said.
    console_startup_problem_printf(ConsoleLevel::Warning,
                           "warning: --threads %d starts no worker threads: nothing will be mined.\n",
                           options.threads);
  }
  return start_mining(options, trust);
}
