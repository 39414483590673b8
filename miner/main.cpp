#include "hash/velquor.h"
#include "miner/cli.h"
#include "miner/console_control.h"
#include "net/ca_bundle.h"
#include "platform/console_window.h"
#include "platform/crypto_init.h"
#include "wallet/system_text.h"

#include <cstdio>
#include <exception>

namespace {

int run(int argc, char** argv) {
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

}  // namespace

#ifdef _WIN32
// The arguments as Windows holds them, UTF-16, so that a path or a name
// outside the code page arrives whole (the narrow ones would hold "?").
int wmain(int argc, wchar_t** argv) {
  Utf8Arguments arguments(argc, argv);
  const Utf8Console console;
  return run(arguments.argc(), arguments.argv());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
