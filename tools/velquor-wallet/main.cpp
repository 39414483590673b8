// velquor-wallet: makes the wallet that the miner opens, and shows a wallet's
// address and public key.
//
//   velquor-wallet [--wallet-dir DIR] [--password-env VAR] create NAME
//   velquor-wallet [--wallet-dir DIR] [--password-env VAR] show NAME
//
// Exit status: 0 on success and after --help, 1 when the wallet cannot be made
// or opened, 2 for a usage error.

#include "tools/velquor-wallet/wallet_help.h"
#include "wallet/password_input.h"
#include "wallet/secret.h"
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
};

struct UsageError {
  std::string problem;
};

// Returns no value after a help request.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    if (arg == "--wallet-dir" || arg == "--password-env") {
      if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
      (arg == "--wallet-dir" ? options.wallet_dir : options.password_env) = argv[++i];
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
  if (!is_plain_wallet_name(options.name)) {
    throw UsageError{"a wallet name cannot contain a path separator: " + options.name};
  }
  if (options.wallet_dir.empty()) options.wallet_dir = default_wallet_directory();
  return options;
}

// The value of the variable, if one is named, set and not empty.
std::optional<std::string> password_from_env(const std::string& variable) {
  if (variable.empty()) return std::nullopt;
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct Refusal {
  std::string text;
};

std::string new_password(const Options& options) {
  if (auto value = password_from_env(options.password_env)) return *value;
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
  if (auto value = password_from_env(options.password_env)) return *value;
  return prompt_password("Password for wallet '" + options.name + "': ");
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
                  wallet_file_path(options.wallet_dir, options.name).c_str());
      print_identity(wallet);
    } else {
      std::string password = existing_password(options);
      ScopedWipe wipe(password);
      print_identity(load_wallet(options.wallet_dir, options.name, password));
    }
    return 0;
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

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "velquor-wallet: %s\n%s", error.problem.c_str(), wallet_usage().c_str());
    return 2;
  }
  if (!options) {
    std::fputs(wallet_help(this_help_platform()).c_str(), stdout);
    return 0;
  }
  return run(*options);
}
