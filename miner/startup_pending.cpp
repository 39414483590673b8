// Stand-in for the wallet unlock and mining start while the mining core is not
// part of the build: start-up ends right after the self-test gate.
#include "miner/startup.h"

#include <cstdio>

int start_mining(StartupOptions&) {
  std::fputs("Velquor self-test passed.\nMining is not part of this build yet: stopping after the self-test.\n",
             stdout);
  return 0;
}
