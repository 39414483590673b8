// The miner's entry with a hash module that reports itself broken, so that the
// self-test gate can be run against a real process.
#include "miner/cli.h"

int main(int argc, char** argv) {
  return run_miner(argc, argv, [] { return 0; }, nullptr);
}
