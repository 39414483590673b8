#include "hash/velquor.h"
#include "miner/cli.h"

int main(int argc, char** argv) { return run_miner(argc, argv, velquor_selftest); }
