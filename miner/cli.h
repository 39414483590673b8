// The first stretch of start-up, up to and including the hash self-test: the
// banner, the command line, the wallet directory and the candidate nodes.
// Everything here runs once, on the main thread, before any other thread.
#pragma once

#include "miner/help_text.h"
#include "net/http.h"
#include "platform/version.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* VELQUOR_MINER_VERSION = VELQUOR_VERSION;

// The values the command line sets, before the wallet directory and the node
// list are derived from them.
struct CommandLine {
  std::string wallet_name;
  std::string password_env;  // name of the variable holding the password
  std::string node_list;     // "--nodes" text; empty means the built-in list
  std::string wallet_dir;    // empty means derived from the environment
  int threads = 1;
  std::string password_file;  // "--wallet-password-file": its first line is the password
  std::string output = "auto";  // "--output": auto, terminal or log
  double status_interval = 60;  // "--status-interval": seconds between status lines, 0 none
  int cpu_priority = 0;         // "--cpu-priority": 0 (unchanged) to 5 (lowest)
  std::vector<int> cpu_affinity;  // "--cpu-affinity": processors the workers run on
  std::string api;             // "--api": HOST:PORT of the monitoring API; empty: no API
  std::string api_token_env;   // "--api-token-env": variable holding the API's bearer token
  std::string api_token_file;  // "--api-token-file": file whose first line is the token
  std::string ca_file;         // "--ca-file": PEM CA certificates trusted besides the built-in roots
  std::string tls_pin;         // "--tls-pin": sha256//BASE64 public keys a node must present
  bool pause_on_battery = false;  // "--pause-on-battery" (an option without a value)
  int pause_on_active = 0;        // "--pause-on-active": seconds, 1 to MAX_ACTIVE_SECONDS; 0 off
};

// The longest --pause-on-active: a day.
inline constexpr int MAX_ACTIVE_SECONDS = 86400;

enum class ParseOutcome {
  proceed,           // every argument read; start-up goes on
  help,              // "-h" or "--help" where an option name was expected
  unknown_argument,  // `argument` is the text that is not an option name
  missing_value,     // a known option came last, with nothing after it
  bad_thread_count,  // `argument` is a "--threads" value that is no whole number up to MAX_THREADS
  version,           // "--version" where an option name was expected
  bad_value,         // `argument` says which value of which option is wrong
};

struct ParsedCommandLine {
  ParseOutcome outcome = ParseOutcome::proceed;
  CommandLine options;
  std::string argument;
};

// Reads argv[1..argc) as option/value pairs; a later value replaces an earlier
// one. Stops at the first help request or error. Writes nothing.
ParsedCommandLine parse_command_line(int argc, const char* const* argv, int default_threads);

// More worker threads than any machine has cores for: a typing mistake, and
// each thread costs memory and an OS thread.
inline constexpr int MAX_THREADS = 1024;

// "--threads" text in base 10: leading white space, an optional sign, then
// digits and nothing after them. False when there are no digits, something
// follows them, or the number is above MAX_THREADS (or below the int range).
bool parse_thread_count(const std::string& text, int& threads);

// The hardware's thread count, at least 1.
int default_thread_count();

// The nodes tried when "--nodes" is empty, first one first.
const std::vector<std::string>& builtin_nodes();

// The "--nodes" text split at every ',' with empty pieces dropped (nothing is
// trimmed, duplicates stay); the built-in list when the text is empty.
std::vector<std::string> candidate_node_list(const std::string& node_list);

// The usage line on standard error, with program_name for the program.
void print_usage(const char* program_name);
// The answer to a help request, on standard output: the synopsis first, every
// option, the keys, the environment variables, the exit statuses and where
// the manual is, in the words of the platform, within 80 columns.
std::string miner_help(std::string_view program, HelpPlatform platform);
void print_help(const char* program_name);

// The program's entry: banner, command line, self-test gate, then mining.
// self_test returns 0 when the hash module is broken. Returns the exit status;
// does not return once mining has started.
int run_miner(int argc, char** argv, int (*self_test)(), TrustAnchors anchors);
