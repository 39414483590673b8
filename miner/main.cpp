#include "hash/velquor.h"
#include "miner/cli.h"
#include "miner/console_control.h"
#include "net/ca_bundle.h"

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  // The miner trusts the public roots it was built with, and nothing else.
  return run_miner(argc, argv, velquor_selftest, embedded_ca_bundle_pem);
}
