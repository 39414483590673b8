// Wallet unlock and the start of mining: the password, the wallet, the
// identity published to the workers, the start-up lines, the workers, the
// first work, then the supervisor for the rest of the run.
#include "miner/startup.h"

#include "miner/shared_state.h"
#include "miner/supervisor.h"
#include "miner/worker.h"
#include "net/selection.h"
#include "wallet/password_input.h"
#include "wallet/wallet.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// The password from the named environment variable, else from the console.
std::string read_password(const StartupOptions& options) {
  std::string password;
  if (!options.password_env.empty()) {
    if (const char* value = std::getenv(options.password_env.c_str())) password = value;
  }
  if (password.empty()) password = prompt_password("Password for wallet '" + options.wallet_name + "': ");
  return password;
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void print_startup_lines(const StartupOptions& options, const Wallet& wallet) {
  std::printf("Wallet: %s  |  address: %s\n", options.wallet_name.c_str(), wallet.address.c_str());
  std::printf("Candidate nodes: ");
  for (size_t i = 0; i < options.candidate_nodes.size(); ++i) {
    std::printf(i == 0 ? "%s" : ", %s", options.candidate_nodes[i].c_str());
  }
  std::printf("  |  threads: %d\n\n", options.threads);
  std::fflush(stdout);
}

// Starts threads 0..N-1. A thread the system refuses to start is reported and
// the miner goes on with the ones it has; the handles are never joined.
void start_workers(int thread_count, std::vector<std::thread>& workers) {
  for (int i = 0; i < thread_count; ++i) {
    try {
      workers.emplace_back(worker_thread, static_cast<int32_t>(i), static_cast<int32_t>(thread_count));
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "could not start worker thread %d of %d (%s); mining with %zu threads.\n", i,
                   thread_count, e.what(), workers.size());
      return;
    }
  }
}

}  // namespace

int start_mining(StartupOptions& options) {
  Wallet wallet;
  {
    std::string password = read_password(options);
    try {
      wallet = load_wallet(options.wallet_dir, options.wallet_name, password);
    } catch (const std::exception& e) {
      wipe(password);
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    wipe(password);
  }

  // Written once, before any worker exists; only read from here on. The
  // wallet keeps owning the key for the rest of the run.
  g_private_key = wallet.key.get();
  g_miner_address = wallet.address;
  g_pubkey_hex = wallet.public_key_hex;

  print_startup_lines(options, wallet);

  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::thread> workers;
  start_workers(options.threads, workers);

  std::string pinned_pool_address;
  if (!refresh_work(options.candidate_nodes, pinned_pool_address, RefreshForm::Startup)) {
    std::fprintf(stderr, "no work available on any node at startup.\n");
  }

  Supervisor supervisor(Supervisor::Clock::now(),
                        Supervisor::real_hooks(options.candidate_nodes, pinned_pool_address));
  supervisor.run();
}
