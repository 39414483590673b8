// velquor-wallet: makes the wallet that the miner opens, and shows a wallet's
// address and public key.
//
//   velquor-wallet [--wallet-dir DIR] [--password-env VAR | --password-file FILE] create NAME
//   velquor-wallet [--wallet-dir DIR] [--password-env VAR | --password-file FILE] show NAME
//
// --wallet-password-env and --wallet-password-file, the miner's spellings,
// are the same options, so that a service's settings can be tried here.
//
// Exit status: 0 on success and after --help, 1 when the wallet cannot be made
// or opened, 2 for a usage error.

#include "platform/console_window.h"
#include "platform/crypto_init.h"
#include "platform/os_words.h"
#include "platform/version.h"
#include "miner/password_file.h"
#include "tools/velquor-wallet/wallet_help.h"
#include "wallet/legacy_password.h"
#include "wallet/password_input.h"
#include "wallet/private_file.h"
#include "wallet/secret.h"
#include "wallet/system_text.h"
#include "wallet/wallet.h"
#include "wallet/wallet_directory.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string command;
  std::string name;
  std::string wallet_dir;
  std::string password_env;
  std::string password_file;
};

// Not derived from std::exception: main catches it by this type and turns it into exit status 2.
struct UsageError {
  std::string problem;
};

struct VersionRequest {};

// Returns no value after a help request.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    if (arg == "--version") throw VersionRequest{};
    std::string* slot = arg == "--wallet-dir"                                         ? &options.wallet_dir
                        : arg == "--password-env" || arg == "--wallet-password-env"   ? &options.password_env
                        : arg == "--password-file" || arg == "--wallet-password-file" ? &options.password_file
                                                                                      : nullptr;
    if (slot != nullptr) {
      if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
      *slot = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) throw UsageError{"missing command"};
  options.command = positional[0];
  if (options.command != "create" && options.command != "show") {
    throw UsageError{"unknown command " + options.command};
  }
  if (positional.size() < 2 || positional[1].empty()) throw UsageError{"missing wallet name"};
  if (positional.size() > 2) throw UsageError{"unexpected argument " + positional[2]};
  options.name = positional[1];
  if (std::string problem = wallet_name_problem(options.name); !problem.empty()) {
    // A file name or path where the bare name belongs: say what to give.
    if (const std::optional<BareWalletName> bare = bare_wallet_name(options.name)) {
      problem += "\nGive the wallet's bare name, and its folder with --wallet-dir: velquor-wallet " +
                 (bare->directory.empty() ? std::string() : "--wallet-dir " + quoted_argument(bare->directory) + " ") +
                 options.command + " " + quoted_argument(bare->name);
    }
    throw UsageError{problem};
  }
  if (options.wallet_dir.empty()) options.wallet_dir = default_wallet_directory();
  return options;
}

// The value of the variable, if one is named, set and not empty, in UTF-8
// (Windows reads it as UTF-16); else the password file's first line, if one
// is named.
struct SettingRefused {
  std::string text;
};

std::optional<std::string> given_password(const Options& options) {
  if (!options.password_env.empty()) {
    std::optional<std::string> value = environment_variable(options.password_env);
    if (value && !value->empty()) return value;
  }
  if (!options.password_file.empty()) {
    try {
      return read_password_file(options.password_file);
    } catch (const std::exception& error) {
      // A file named on the command line that cannot be used is a setting
      // to mend, as in the miner: exit status 2.
      throw SettingRefused{error.what()};
    }
  }
  return std::nullopt;
}

// Carries a complete message for the user; run prints it without a prefix and returns 1.
struct Refusal {
  std::string text;
};

std::string new_password(const Options& options) {
  if (auto value = given_password(options)) return *value;
  std::string first = prompt_password("New password for wallet '" + options.name + "': ");
  if (first.empty()) throw Refusal{"An empty password is not allowed; no wallet was created."};
  std::string second;
  try {
    second = prompt_password("Repeat the password: ");
  } catch (...) {
    wipe_secret(first);
    throw;
  }
  ScopedWipe wipe_second(second);
  if (first != second) {
    wipe_secret(first);
    throw Refusal{"The passwords do not match; no wallet was created."};
  }
  return first;
}

std::string existing_password(const Options& options) {
  if (auto value = given_password(options)) return *value;
  return prompt_password("Password for wallet '" + options.name + "': ");
}

bool given_by_environment(const Options& options) {
  if (options.password_env.empty()) return false;
  const std::optional<std::string> value = environment_variable(options.password_env);
  return value && !value->empty();
}

// "velquor-wallet", with the folder when it is not the default one.
std::string wallet_command(const Options& options) {
  std::string command = "velquor-wallet";
  if (options.wallet_dir != default_wallet_directory()) {
    command += " --wallet-dir " + quoted_argument(display_path(options.wallet_dir));
  }
  return command;
}

std::string missing_wallet_text(const Options& options, const std::string& path) {
  const std::string missing = "Wallet '" + options.name + "' not found at " + display_path(path) + ". ";
  // "wallet_x" or "x.json" is the file's name, not the wallet's.
  if (const std::optional<BareWalletName> bare = bare_wallet_name(options.name)) {
    return missing + "Give the wallet's bare name, and its folder with --wallet-dir: for wallet_" + bare->name +
           ".json, " + wallet_command(options) + " show " + quoted_argument(bare->name);
  }
  return missing + "Create one with: " + wallet_command(options) + " create " + quoted_argument(options.name);
}

void print_identity(const Wallet& wallet) {
  std::printf("address: %s\npublic_key_hex: %s\n", wallet.address.c_str(),
              wallet.public_key_hex.c_str());
}

int run(const Options& options) {
  try {
    if (options.command == "create") {
      std::string password = new_password(options);
      ScopedWipe wipe(password);
      const Wallet wallet = create_wallet(options.wallet_dir, options.name, password);
      std::printf("Created wallet '%s' at %s\n", options.name.c_str(),
                  display_path(wallet_file_path(options.wallet_dir, options.name)).c_str());
      print_identity(wallet);
    } else {
      // Looked for before a password is asked for, and named with the
      // folder it was looked for in.
      const std::string path = wallet_file_path(options.wallet_dir, options.name);
      if (!path_exists(path)) throw Refusal{missing_wallet_text(options, path)};
      std::string password = existing_password(options);
      ScopedWipe wipe(password);
      try {
        const UnlockedWallet unlocked = unlock_wallet(options.wallet_dir, options.name, password);
        print_identity(unlocked.wallet);
        if (unlocked.legacy_code_page) {
          std::fflush(stdout);
          std::fprintf(stderr, "%s\n",
                       legacy_password_notice(options.name, *unlocked.legacy_code_page,
                                              wallet_command(options) + " create NEWNAME")
                           .c_str());
        }
      } catch (const IncorrectPassword& error) {
        std::string text = error.what();
        const bool from_file = !options.password_file.empty() && !given_by_environment(options);
        if (const std::string hint = from_file ? password_file_hint(options.password_file, password) : "";
            !hint.empty()) {
          text += "\n" + hint;
        }
        throw Refusal{text};
      }
    }
    return 0;
  } catch (const SettingRefused& refusal) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", refusal.text.c_str());
    return 2;
  } catch (const Refusal& refusal) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", refusal.text.c_str());
  } catch (const std::exception& error) {
    // The wallet module's own texts: a damaged file, a wrong or too long
    // password, a file that cannot be read or written and why.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
  }
  return 1;
}

int run_tool(int argc, char** argv) {
  std::optional<Options> options;
  try {
    init_crypto_library();
    options = parse(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "velquor-wallet: %s\n%s", error.problem.c_str(), wallet_usage().c_str());
    return 2;
  } catch (const VersionRequest&) {
    print_version_line("Wallet");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velquor-wallet: %s\n", error.what());
    return 1;
  }
  if (!options) {
    std::fputs(wallet_help(this_help_platform()).c_str(), stdout);
    return 0;
  }
  return run(*options);
}

}  // namespace

#ifdef _WIN32
// The arguments as Windows holds them, UTF-16, so that a path or a name
// outside the code page arrives whole.
int wmain(int argc, wchar_t** argv) {
  Utf8Arguments arguments(argc, argv);
  const Utf8Console console;
  const int status = run_tool(arguments.argc(), arguments.argv());
  // Started from Explorer, the window stays until its text has been read.
  hold_own_console_window(argc <= 1);
  return status;
}
#else
int main(int argc, char** argv) { return run_tool(argc, argv); }
#endif
