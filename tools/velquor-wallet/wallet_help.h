// The wallet tool's --help, in the words of the platform it is shown on.
#pragma once

#include "miner/help_text.h"

#include <string>

std::string wallet_usage();  // the synopsis line, as usage errors print it
std::string wallet_help(HelpPlatform platform);
