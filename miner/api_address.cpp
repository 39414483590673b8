/*
 * Splits the --api text into a host and a port, checks both without resolving the host, and writes
 * them to config only after every check has passed, so a refused value leaves config as it was.
 */
#include "miner/api_address.h"

namespace {

// At most five digits keep value below 100000, so the int cannot overflow before the range check;
// "00080" reads as 80.
bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

std::string parse_api_address(const std::string& text, ApiConfig& config) {
  const std::string problem = "invalid --api value (HOST:PORT, [IPV6]:PORT or PORT): " + text;
  std::string host = "127.0.0.1";
  std::string port_text = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return problem;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return problem;  // IPv6 needs its brackets
  }
  int port = 0;
  if (host.empty() || host.size() > 253 || !parse_port(port_text, port)) return problem;
  config.host = host;
  config.port = port;
  return {};
}

