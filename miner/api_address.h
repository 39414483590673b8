// Where the monitoring API listens: the "--api" value read. Shared by the
// command line, which refuses a bad value as a usage error, and the server.
#pragma once

#include <string>

struct ApiConfig {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: a free port of the system's choice
  std::string token;  // empty: no token
};

// The "--api" value: "HOST:PORT", "[IPV6]:PORT" or a port alone (on
// 127.0.0.1). Empty when good, otherwise what is wrong with it.
std::string parse_api_address(const std::string& text, ApiConfig& config);

