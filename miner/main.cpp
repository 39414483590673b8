#include "hash/velquor.h"
#include "miner/cli.h"
#include "net/ca_bundle.h"
#include "net/http.h"

int main(int argc, char** argv) {
  // The miner trusts the public roots it was built with, and nothing else.
  set_trust_anchors(embedded_ca_bundle_pem);
  return run_miner(argc, argv, velquor_selftest);
}
