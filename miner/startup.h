// The second stretch of start-up: wallet unlock, start of the workers, first
// work, then the supervisor loop.
#pragma once

#include "miner/thread_manners.h"
#include "miner/console.h"
#include "net/http.h"
#include "platform/idle_source.h"

#include <memory>

#include <string>
#include <vector>

struct StartupOptions {
  std::string wallet_name;
  std::string password_env;   // name of the variable holding the password, may be empty
  std::string password_file;  // file whose first line is the password, may be empty
  std::string wallet_dir;
  bool wallet_dir_given = false;  // "--wallet-dir" named another than the default (the hint names it too)
  int threads = 1;
  std::vector<std::string> candidate_nodes;
  ConsoleMode console = ConsoleMode::Terminal;
  double status_interval_seconds = 60;
  WorkerManners manners;
  std::string api_address;  // "--api"; empty: no monitoring API
  std::string api_token_env;
  std::string api_token_file;
  // "--pause-on-battery": the power source, read from power_supply_dir where
  // that is set (VELQUOR_POWER_SUPPLY_DIR).
  bool pause_on_battery = false;
  std::string power_supply_dir;
  // "--pause-on-active SECONDS" (0: off), and the idle source the command
  // line found for it before anything was asked.
  int pause_on_active_seconds = 0;
  std::unique_ptr<IdleSource> idle_source;  // taken by start_mining
};

// The line for a wallet file that is not there, naming the tool that makes one.
std::string missing_wallet_text(const std::string& name, const std::string& path, const std::string& wallet_dir,
                                bool wallet_dir_given);

inline constexpr const char* NO_PASSWORD_TEXT =
    "no password given: set --wallet-password-env or --wallet-password-file";

// Returns 2 for an API setting that is refused, 1 when the API's address
// cannot be bound or the wallet cannot be opened; otherwise mines until it is
// stopped, and the process ends the way the stop request would end it.
// The anchors are the trust roots of every request to a node.
int start_mining(StartupOptions& options, TrustAnchors anchors);
