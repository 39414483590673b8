// Wallet unlock and the start of mining: the password, the wallet, the
// identity published to the workers, the start-up lines, the workers, the
// first work, then the supervisor for the rest of the run.
#include "miner/startup.h"

#include "miner/api_server.h"
#include "miner/console_control.h"
#include "miner/node_reports.h"
#include "miner/password_file.h"
#include "miner/run_report.h"
#include "miner/shared_state.h"
#include "miner/supervisor.h"
#include "miner/worker.h"
#include "net/console.h"
#include "net/console_text.h"
#include "net/selection.h"
#include "wallet/password_input.h"
#include "wallet/secret.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// How long a stop waits for the workers to finish their batch (one that is
// submitting a share can take a request's time limit; it is not waited for).
constexpr auto STOP_WAIT_FOR_WORKERS = std::chrono::milliseconds(1500);

struct NoPassword : std::runtime_error {
  NoPassword() : std::runtime_error(NO_PASSWORD_TEXT) {}
};

// The password from the named environment variable, else the password file,
// else the console. Throws NoPassword when the console had none to give (its
// input ended or is not there), and the file's refusal.
std::string read_password(const StartupOptions& options) {
  std::string password;
  if (!options.password_env.empty()) {
    if (const char* value = std::getenv(options.password_env.c_str())) password = value;
  }
  if (password.empty() && !options.password_file.empty()) password = read_password_file(options.password_file);
  if (password.empty() && options.password_file.empty()) {
    password = prompt_password("Password for wallet '" + options.wallet_name + "': ");
    // An empty line typed is a (wrong) password; input that ended, as under
    // a service manager, is none.
    if (password.empty() && std::feof(stdin)) throw NoPassword();
  }
  return password;
}

void print_startup_lines(const StartupOptions& options, const Wallet& wallet) {
  std::string nodes;
  for (size_t i = 0; i < options.candidate_nodes.size(); ++i) {
    if (i > 0) nodes += ", ";
    nodes += console_text(options.candidate_nodes[i]);
  }
  console_startup_printf("Wallet: %s  |  address: %s\n", console_text(options.wallet_name).c_str(),
                         wallet.address.c_str());
  console_startup_printf("Candidate nodes: %s  |  threads: %d\n\n", nodes.c_str(), options.threads);
}

// Starts threads 0..N-1. A thread the system refuses to start is reported and
// the miner goes on with the ones it has.
void start_workers(int thread_count, std::vector<std::thread>& workers) {
  for (int i = 0; i < thread_count; ++i) {
    g_workers_running.fetch_add(1);
    try {
      workers.emplace_back(worker_thread, static_cast<int32_t>(i), static_cast<int32_t>(thread_count));
    } catch (const std::system_error& e) {
      g_workers_running.fetch_sub(1);
      std::fprintf(stderr, "could not start worker thread %d of %d (%s); mining with %zu threads.\n", i,
                   thread_count, e.what(), workers.size());
      return;
    }
  }
}

void wait_for_workers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_workers_running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Keys on a terminal: h, s, p, r. Runs until the miner stops.
void read_keys(RawKeys& keys, int thread_count) {
  ThreadRates rates(thread_count);
  while (g_running.load()) {
    const int key = keys.read_key(200);
    switch (key) {
      case 'h':
      case 'H':
        rates.print();
        break;
      case 's':
      case 'S':
        print_share_summary();
        break;
      case 'p':
      case 'P':
        if ((g_pause.fetch_or(PAUSE_BY_USER) & PAUSE_BY_USER) == 0) {
          console_printf("\n  paused (key p) -- press r to resume\n");
        }
        break;
      case 'r':
      case 'R':
        if ((g_pause.fetch_and(~PAUSE_BY_USER) & PAUSE_BY_USER) != 0) console_printf("\n  resumed (key r)\n");
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string missing_wallet_text(const std::string& name, const std::string& path, const std::string& wallet_dir,
                                bool wallet_dir_given) {
  std::string command = "velquor-wallet";
  if (wallet_dir_given) command += " --wallet-dir " + wallet_dir;
  return "Wallet '" + name + "' not found at " + path + ". Create one with: " + command + " create " + name;
}

int start_mining(StartupOptions& options) {
  // Bound first, so that an address that cannot be had costs no password.
  static std::unique_ptr<ApiServer> api;
  if (!options.api_address.empty()) {
    try {
      api = open_api(options.api_address, options.api_token_env, options.api_token_file, options.threads);
    } catch (const ApiRefused& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot start the API: %s\n", e.what());
      return 1;
    }
  }
  note_candidate_nodes(options.candidate_nodes);

  // The file is looked for before a password is asked for: a typo in the
  // name should not cost the user a password typed in vain.
  const std::string wallet_path = wallet_file_path(options.wallet_dir, options.wallet_name);
  if (!std::ifstream(wallet_path, std::ios::binary)) {
    std::fprintf(stderr, "%s\n",
                 missing_wallet_text(options.wallet_name, wallet_path, options.wallet_dir, options.wallet_dir_given)
                     .c_str());
    return 1;
  }

  Wallet wallet;
  {
    std::string password;
    const ScopedWipe wipe_password(password);
    try {
      password = read_password(options);
      wallet = load_wallet(options.wallet_dir, options.wallet_name, password);
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }

  // Written once, before any worker exists; only read from here on. The
  // wallet keeps owning the key for the rest of the run.
  g_private_key = wallet.key.get();
  g_miner_address = wallet.address;
  g_pubkey_hex = wallet.public_key_hex;

  set_console_mode(options.console);
  print_startup_lines(options, wallet);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  install_node_problem_printer();
  install_node_result_recorder();
  set_worker_manners(options.manners);

  // Everything the stop needs lives until the process ends: main never
  // leaves this function.
  static NodesUsed nodes_used;
  static std::unique_ptr<RawKeys> keys;
  static std::atomic<bool> keys_started{false};
  const auto run_start = std::chrono::steady_clock::now();
  if (RawKeys::available()) {
    keys = std::make_unique<RawKeys>();
    if (keys->active()) keys_started = true;
  }
  try {
    watch_stop_requests([run_start](const StopRequest& request) {
      g_running = false;
      if (keys_started.load()) keys->restore();
      wait_for_workers(STOP_WAIT_FOR_WORKERS);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
      print_stop_summary(request.name, seconds, nodes_used);
      console_close();
      std::fflush(stderr);
    });
  } catch (const std::system_error& e) {
    if (keys_started.load()) keys->restore();
    keys_started = false;
    std::fprintf(stderr, "warning: could not start the thread that answers Ctrl-C and SIGTERM (%s): they end the "
                 "miner without a summary.\n", e.what());
  }

  std::vector<std::thread> workers;
  start_workers(options.threads, workers);
  if (api) {
    // After the stop watcher: its threads must not take the stop signals.
    try {
      api->start();
      console_startup_printf("API: %s (GET /1/summary, GET /metrics)\n", api->url().c_str());
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "warning: could not start the API's threads (%s): mining goes on without it.\n",
                   e.what());
    }
  }
  if (keys_started.load()) {
    try {
      std::thread([thread_count = options.threads] { read_keys(*keys, thread_count); }).detach();
    } catch (const std::system_error&) {
      keys->restore();  // no keys then; the terminal stays as it was
    }
  }

  std::string pinned_pool_address;
  bool refused = false;
  const bool have_work =
      refresh_work(options.candidate_nodes, pinned_pool_address, RefreshForm::Startup, &refused);
  if (have_work) {
    std::lock_guard<std::mutex> lock(g_node_mu);
    nodes_used.add(g_node);
    note_node_result(g_node, NodeRequest::Work, "ok");
  } else {
    console_leave_live_line();
    std::fprintf(stderr, "no work available on any node at startup.\n");
    std::fflush(stderr);
  }

  Supervisor::Hooks hooks = Supervisor::real_hooks(options.candidate_nodes, pinned_pool_address);
  hooks.refresh = [inner = hooks.refresh] {
    const Supervisor::Refresh result = inner();
    if (result == Supervisor::Refresh::Published) {
      std::lock_guard<std::mutex> lock(g_node_mu);
      nodes_used.add(g_node);
      note_node_result(g_node, NodeRequest::Work, "ok");
    }
    return result;
  };
  hooks.poll = [inner = hooks.poll](bool& tip_moved) {
    inner(tip_moved);
    std::string node;
    {
      std::lock_guard<std::mutex> lock(g_node_mu);
      node = g_node;
    }
    note_node_result(node, NodeRequest::Status, "ok");
  };
  hooks.each_tick = print_hashing_report_when_ready;
  Supervisor supervisor(Supervisor::Clock::now(), std::move(hooks));
  supervisor.set_status_interval(options.status_interval_seconds);
  if (!have_work) supervisor.start_paused(refused);
  supervisor.run();

  // Stopped: the stop thread ends the process once it has said its last word.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
