// Wallet unlock and the start of mining: the password, the wallet, the
// identity published to the workers, the start-up lines, the workers, the
// first work, then the supervisor for the rest of the run.
#include "miner/startup.h"

#include "miner/api_server.h"
#include "miner/console_control.h"
#include "miner/miner.h"
#include "miner/node_link.h"
#include "miner/node_reports.h"
#include "miner/desktop_pause.h"
#include "miner/pause_reasons.h"
#include "miner/password_file.h"
#include "miner/run_report.h"
#include "miner/mining_state.h"
#include "miner/supervisor.h"
#include "miner/console.h"
#include "miner/console_text.h"
#include "net/node_client.h"
#include "platform/os_words.h"
#include "wallet/legacy_password.h"
#include "wallet/password_input.h"
#include "wallet/system_text.h"
#include "wallet/secret.h"
#include "wallet/private_file.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

struct NoPassword : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the password came from, for the hints after a wrong one.
struct Password {
  std::string text;
  std::string file;  // the password file it was read from, if it was
};

// The password from the named environment variable, else the password file,
// else the console. Throws NoPassword when the console had none to give (its
// input ended or is not there), naming the variable that was given but had
// none, and the file's refusal.
void read_password(const StartupOptions& options, Password& password) {
  std::string variable_state;  // why the named variable gave no password
  if (!options.password_env.empty()) {
    // UTF-8 on every system: Windows reads the variable as UTF-16.
    std::optional<std::string> value = environment_variable(options.password_env);
    if (value) password.text.swap(*value);
    variable_state = !value ? "is not set" : "is empty";
  }
  if (password.text.empty() && !options.password_file.empty()) {
    password.text = read_password_file(options.password_file);
    password.file = options.password_file;
  }
  if (password.text.empty() && options.password_file.empty()) {
    PasswordAnswer answer = ask_password("Password for wallet '" + options.wallet_name + "': ");
    password.text.swap(answer.text);
    // An empty line typed is a (wrong) password; input that ended, as under
    // a service manager, is none.
    if (password.text.empty() && answer.ended) {
      if (options.password_env.empty()) throw NoPassword(NO_PASSWORD_TEXT);
      throw NoPassword("no password given: the variable " + options.password_env +
                       " named by --wallet-password-env " + variable_state);
    }
  }
}

void print_startup_lines(const StartupOptions& options, const Wallet& wallet) {
  std::string nodes;
  for (size_t i = 0; i < options.candidate_nodes.size(); ++i) {
    if (i > 0) nodes += ", ";
    nodes += node_text(options.candidate_nodes[i]);
  }
  console_startup_printf("Wallet: %s  |  address: %s\n", console_text(options.wallet_name).c_str(),
                         wallet.address.c_str());
  console_startup_printf("Candidate nodes: %s  |  threads: %d\n\n", nodes.c_str(), options.threads);
}

// Between the stop watcher's thread and the end of start_mining.
struct StopHandshake {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StopRequest> request;  // under mu
  bool done = false;                   // under mu: the summary is written
};

// Keys on a terminal: h, s, p, r. Runs until the miner stops.
void read_keys(MiningState& state, RawKeys& keys, int thread_count, std::stop_token stop) {
  ThreadRates rates(state, thread_count);
  while (state.running.load() && !stop.stop_requested()) {
    // Back from a stop (Ctrl-Z, then fg): the shell left the terminal in its
    // line mode.
    if (take_terminal_continued()) keys.reapply();
    const int key = keys.read_key(200);
    switch (key) {
      case 'h':
      case 'H':
        rates.print();
        break;
      case 's':
      case 'S':
        print_share_summary(state);
        break;
      case 'p':
      case 'P':
        if ((state.pause.fetch_or(PAUSE_BY_USER) & PAUSE_BY_USER) == 0) {
          console_printf("\n  paused (key p) -- press r to resume\n");
        }
        break;
      case 'r':
      case 'R': {
        // r ends the pause of p alone; a pause for another cause stays, and
        // the user learns which.
        const uint32_t before = state.pause.fetch_and(~PAUSE_BY_USER);
        const std::string still = pause_text(before & ~PAUSE_BY_USER);
        if ((before & PAUSE_BY_USER) != 0) {
          console_printf(still.empty() ? "\n  resumed (key r)\n" : "\n  resumed (key r) -- still %s\n", still.c_str());
        } else if (!still.empty()) {
          console_printf("\n  %s (key r ends only the pause of key p)\n", still.c_str());
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::string missing_wallet_text(const std::string& name, const std::string& path, const std::string& wallet_dir,
                                bool wallet_dir_given) {
  std::string command = "velquor-wallet";
  if (wallet_dir_given) command += " --wallet-dir " + quoted_argument(display_path(wallet_dir));
  const std::string missing = "Wallet '" + name + "' not found at " + display_path(path) + ". ";
  // "wallet_x" or "x.json" is the file's name, which is not the wallet's:
  // creating a wallet under it would only make "wallet_wallet_x.json".
  if (const std::optional<BareWalletName> bare = bare_wallet_name(name)) {
    return missing + "--wallet takes the wallet's bare name, and --wallet-dir its folder: for wallet_" +
           bare->name + ".json, --wallet " + quoted_argument(bare->name) + ".";
  }
  return missing + "Create one with: " + command + " create " + quoted_argument(name);
}

int start_mining(StartupOptions& options, TrustAnchors anchors) {
  MiningState state;

  // Bound first, so that an address that cannot be had costs no password.
  std::unique_ptr<ApiServer> api;
  if (!options.api_address.empty()) {
    try {
      api = open_api(options.api_address, options.api_token_env, options.api_token_file, state, options.threads);
    } catch (const ApiRefused& e) {
      console_startup_problem_printf(ConsoleLevel::Error, "%s\n", e.what());
      return 2;
    } catch (const std::exception& e) {
      console_startup_problem_printf(ConsoleLevel::Error, "cannot start the API: %s\n", e.what());
      return 1;
    }
  }
  state.reports.note_candidate_nodes(options.candidate_nodes);

  // The file is looked for before a password is asked for: a typo in the
  // name should not cost the user a password typed in vain.
  const std::string wallet_path = wallet_file_path(options.wallet_dir, options.wallet_name);
  // Looked for without opening it: opening a FIFO there would wait for a
  // writer. What is there is then read, or refused with its cause, by
  // load_wallet.
  if (!path_exists(wallet_path)) {
    console_startup_problem_printf(
        ConsoleLevel::Error, "%s\n",
        missing_wallet_text(options.wallet_name, wallet_path, options.wallet_dir, options.wallet_dir_given).c_str());
    return 1;
  }

  // The identity: the key signs every share; address and public key go into
  // each submission. Constant for the run.
  Wallet wallet;
  {
    Password password;
    const ScopedWipe wipe_password(password.text);
    try {
      read_password(options, password);
    } catch (const std::exception& e) {
      // Where the password was to come from is a setting to mend (a file
      // refused, a variable not set, no source at all), like a token file
      // that cannot be used: a configuration error.
      console_startup_problem_printf(ConsoleLevel::Error, "%s\n", e.what());
      return 2;
    }
    try {
      UnlockedWallet unlocked = unlock_wallet(options.wallet_dir, options.wallet_name, password.text);
      wallet = std::move(unlocked.wallet);
      if (unlocked.legacy_code_page) {
        console_startup_problem_printf(ConsoleLevel::Warning, "%s\n",
                               legacy_password_notice(options.wallet_name, *unlocked.legacy_code_page,
                                                      "velquor-wallet" +
                                                          (options.wallet_dir_given
                                                               ? " --wallet-dir " + quoted_argument(options.wallet_dir)
                                                               : std::string()) +
                                                          " create NEWNAME")
                                   .c_str());
      }
    } catch (const IncorrectPassword& e) {
      std::string text = e.what();
      if (!password.file.empty()) {
        if (const std::string hint = password_file_hint(password.file, password.text); !hint.empty())
          text += "\n" + hint;
      }
      console_startup_problem_printf(ConsoleLevel::Error, "%s\n", text.c_str());
      return 1;
    } catch (const std::exception& e) {
      console_startup_problem_printf(ConsoleLevel::Error, "%s\n", e.what());
      return 1;
    }
  }
  const Wallet& identity = wallet;

  set_console_mode(options.console);
  if (options.console == ConsoleMode::Terminal) set_console_width(static_cast<size_t>(terminal_columns()));
  print_startup_lines(options, identity);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  set_worker_manners(options.manners);

  const auto run_start = std::chrono::steady_clock::now();
  std::unique_ptr<RawKeys> keys;
  // The keys are read only on the live line's terminal: in log mode nothing
  // on screen would answer them.
  if (options.console == ConsoleMode::Terminal && RawKeys::available()) {
    keys = std::make_unique<RawKeys>();
    if (!keys->active()) keys.reset();
  }
  watch_terminal_events();

  // A stop request is answered on the watcher's thread: it ends the run and
  // waits for this thread to have stopped the threads and said its last
  // word; the process then ends the way the request would have ended it.
  // Shared, because the watcher outlives this function when the run ends for
  // another reason.
  auto stop = std::make_shared<StopHandshake>();
  // Requests to nodes in flight when the run ends are cut short: a walk over
  // slow nodes must not outlast the stop's deadline.
  std::atomic<bool> stopping{false};
  try {
    watch_stop_requests([stop, &state, &stopping](const StopRequest& request) {
      {
        std::lock_guard<std::mutex> lock(stop->mu);
        if (stop->done) return;  // the run already ended for another reason
        stop->request = request;
      }
      stopping.store(true);
      state.end_run();
      std::unique_lock<std::mutex> lock(stop->mu);
      stop->cv.wait_for(lock, STOP_JOIN_DEADLINE + std::chrono::seconds(2), [&] { return stop->done; });
    });
  } catch (const std::system_error& e) {
    console_problem_printf(ConsoleLevel::Warning,
                           "warning: could not start the thread that answers Ctrl-C and SIGTERM (%s): they end the "
                           "miner without a summary.\n",
                           e.what());
  }

  NodesUsed nodes_used;
  NodeClient client(options.candidate_nodes, identity.address, anchors);
  client.set_abort_flag(&stopping);
  NodeLink link(state, client, nodes_used);

  // Looked at once before the workers start: a laptop on battery does not
  // hash for a moment first.
  DesktopPause desktop(state,
                       options.pause_on_battery ? system_power_source(options.power_supply_dir) : nullptr,
                       std::move(options.idle_source),
                       options.pause_on_active_seconds);
  desktop.check();
  try {
    desktop.start();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "warning: could not start the thread that watches power and activity (%s): the pauses "
                 "stay as they are now.\n", e.what());
  }

  Miner miner(state, identity, anchors);
  miner.start(options.threads);
  if (api) {
    api->state().set_payout_address(identity.address);
    // After the stop watcher: its threads must not take the stop signals.
    try {
      api->start();
      console_startup_printf("API: %s (GET /1/summary, GET /metrics, GET /health)\n", api->url().c_str());
    } catch (const std::system_error& e) {
      console_problem_printf(ConsoleLevel::Warning,
                             "warning: could not start the API's threads (%s): mining goes on without it.\n", e.what());
    }
  }
  std::jthread key_reader;
  if (keys) {
    try {
      key_reader = std::jthread([&state, &keys, thread_count = options.threads](std::stop_token token) {
        read_keys(state, *keys, thread_count, std::move(token));
      });
    } catch (const std::system_error&) {
      keys->restore();  // no keys then; the terminal stays as it was
      keys.reset();
    }
  }
  if (keys) {
    state.keys_on.store(true);
    console_printf("\n  keys: h rates, s shares, p pause, r resume, Ctrl-C stop\n");
  }

  const Supervisor::Refresh first = link.refresh(RefreshForm::Startup);
  if (first != Supervisor::Refresh::Published) {
    console_problem_printf(ConsoleLevel::Warning, "no work available on any node at startup.\n");
  }

  Supervisor::Hooks hooks = link.hooks();
  hooks.each_tick = [&state] { return print_hashing_report_when_ready(state); };
  hooks.width = [] {
    // Through a pipe (--output terminal) the width the user set, if any.
    const int columns = terminal_columns();
    set_console_width(static_cast<size_t>(columns));
    if (columns > 0) return columns;
    const char* text = std::getenv("COLUMNS");
    const long given = text != nullptr && std::strlen(text) <= 6 ? std::strtol(text, nullptr, 10) : 0;
    return given >= 20 && given <= 1000 ? static_cast<int>(given) : 0;
  };
  hooks.resized = [] { return take_terminal_resized(); };
  Supervisor supervisor(state, Supervisor::Clock::now(), std::move(hooks));
  supervisor.set_status_interval(options.status_interval_seconds);
  if (first != Supervisor::Refresh::Published) supervisor.start_paused(first == Supervisor::Refresh::Refused);
  supervisor.run();

  // The run has ended: a stop request, or a thread that failed.
  stopping.store(true);
  std::optional<StopRequest> request;
  {
    std::lock_guard<std::mutex> lock(stop->mu);
    request = stop->request;
  }
  const std::optional<std::string> failure = state.failure();
  if (key_reader.joinable()) {
    key_reader.request_stop();
    key_reader.join();
  }
  if (keys) keys->restore();
  desktop.stop();
  const bool joined = miner.stop(STOP_JOIN_DEADLINE);
  if (api) api->stop();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  if (failure && !request) {
    console_printf("\n  stopped: %s\n", failure->c_str());
  }
  print_stop_summary(state, request ? request->name : "a failure", seconds, supervisor.paused_seconds(), nodes_used);
  console_close();
  std::fflush(stdout);
  std::fflush(stderr);
  {
    std::lock_guard<std::mutex> lock(stop->mu);
    stop->done = true;
  }
  stop->cv.notify_all();
  if (request) {
    // The watcher ends the process now, by the request's own means.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // A thread that did not finish in time still uses the state: end without
  // unwinding it.
  if (!joined) std::_Exit(1);
  return 1;
}
