/*
 * Builds the two texts velquor-wallet prints about itself: a short usage text that follows a usage
 * error on stderr, and the full help that run_tool writes to stdout. Neither is derived from the
 * argument parser, so the options, defaults and exit statuses worded here have to be kept in step
 * with parse and run in main.cpp by hand.
 */
#include "tools/velquor-wallet/wallet_help.h"

#include "miner/password_file.h"

std::string wallet_usage() {
  // Each line carries its own newline, because run_tool prints this text with a bare %s. The
  // password options appear as alternatives, yet parse accepts both, and given_password then tries
  // the variable first.
  return "usage: velquor-wallet [--wallet-dir DIR] [--password-env VAR] create|show NAME\n"
         "   or: velquor-wallet [--wallet-dir DIR] [--password-file FILE] create|show NAME\n";
}

std::string wallet_help(HelpPlatform platform) {
  const bool windows = platform == HelpPlatform::Windows;
  HelpText help;
  help.synopsis("velquor-wallet", "[--wallet-dir DIR] [--password-env VAR] create|show NAME");
  help.line("   or: velquor-wallet [--wallet-dir DIR] [--password-file FILE] create|show NAME");
  help.paragraph("Makes the wallet that velquor-miner opens, and shows a wallet's address and public key.");
  help.blank().set_column(23);
  help.row("create NAME", "make a new key pair and write DIR/wallet_NAME.json");
  help.row("show NAME", "open the wallet and print its address and public key");
  help.row("--wallet-dir DIR", windows ? "wallet directory (default: %USERPROFILE%\\.tessamar)"
                                       : "wallet directory (default: $HOME/.tessamar)");
  help.row("--password-env VAR",
           "take the password from the environment variable VAR; without it (or when VAR is empty) it is asked "
           "for on the terminal, twice for create");
  help.row("--password-file FILE", std::string("the password is the first line of FILE, read as the miner reads it (") +
                                       secret_file_rule(windows) +
                                       ")");
  help.row("--wallet-password-env VAR, --wallet-password-file FILE", "the same two, as the miner spells them");
  help.row("--version", "print the version and exit");
  help.row("-h, --help", "show this help");
  help.blank().heading("Exit status:").set_column(8);
  help.row("0", "done, or this help or the version shown");
  help.row("1", "the wallet could not be made or opened");
  // SettingRefused ends here as well as UsageError; a wrong password gives 1.
  help.row("2", "usage error, or a password file that cannot be used");
  help.blank().paragraph(manual_pointer("velquor-wallet", platform));
  return help.str();
}
