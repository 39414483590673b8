#include "hash/velquor.h"
#include "miner/cli.h"
#include "miner/console_control.h"
#include "net/ca_bundle.h"
#include "platform/console_window.h"
#include "platform/crypto_init.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  int status = 1;
  try {
    init_crypto_library();
    // The miner trusts the public roots it was built with, and nothing else.
    status = run_miner(argc, argv, velquor_selftest, embedded_ca_bundle_pem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // Only an early end gets here (a usage error, a wallet that does not
  // open): started from Explorer, the window stays until it has been read.
  hold_own_console_window(argc <= 1);
  return status;
}
