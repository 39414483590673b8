/*
 * Takes a node URL apart by hand, from scheme to authority to host and port, and stops at the
 * first fault with a reason that reads on from the URL. The pieces are views into the caller's
 * string, so nothing is copied but the result. A path, query or fragment is not examined beyond
 * the character test.
 */
#include "net/node_url.h"

#include <string_view>

namespace {

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

NodeUrlCheck check_node_url(const std::string& given) {
  NodeUrlCheck check;
  check.url = given;
  for (const char c : given) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      check.problem = byte == ' ' ? "it contains a space" : "it contains a control character";
      return check;
    }
  }
  const std::string_view url(given);
  std::string_view rest;
  bool https = false;
  if (url.starts_with("https://")) {
    https = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    check.problem = "a node URL starts with http:// or https://";
    return check;
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      check.problem = "its IPv6 address has no closing ]";
      return check;
    }
    // The brackets stay on the host, as loopback_host compares with "[::1]".
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        check.problem = "something follows its IPv6 address";
        return check;
      }
      port = after.substr(1);
      if (port.empty()) port = "x";  // a colon with no port
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) port = "x";
  }
  if (host.empty() || host == "[]") {
    check.problem = "it names no host";
    return check;
  }
  if (!port.empty()) {
    unsigned long value = 0;
    // Five digits at most keep value at or below 99999, so it cannot overflow.
    bool digits = port.size() <= 5;
    for (const char c : port) {
      if (c < '0' || c > '9') digits = false;
      if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
      check.problem = "its port is not a number from 1 to 65535";
      return check;
    }
  }
  // "/work" and the other paths are appended as text: "URL/" would ask for
  // "URL//work".
  if (check.url.size() > 1 && check.url.back() == '/') check.url.pop_back();
  // host views given, not check.url, so removing the slash leaves it intact.
  check.plain_remote = !https && !loopback_host(host);
  return check;
}
