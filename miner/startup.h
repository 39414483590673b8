// The second stretch of start-up: wallet unlock, start of the workers, first
// work, then the supervisor loop.
#pragma once

#include <string>
#include <vector>

struct StartupOptions {
  std::string wallet_name;
  std::string password_env;  // name of the variable holding the password, may be empty
  std::string wallet_dir;
  int threads = 1;
  std::vector<std::string> candidate_nodes;
};

// Returns 1 when the wallet cannot be opened; otherwise mines and never returns.
int start_mining(StartupOptions& options);
