// Node URLs from the command line: what is taken, as what, and why the rest
// is refused.
#include "net/node_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NodeUrl, TakenRefusedAndToldWhy) {
  const struct {
    const char* given;
    const char* url;      // as used; empty when refused
    const char* problem;  // empty when taken
    bool plain_remote;
  } cases[] = {
      {"https://node.example", "https://node.example", "", false},
      {"https://node.example/", "https://node.example", "", false},  // "/work" must not become "//work"
      {"https://node.example:8443/api/", "https://node.example:8443/api", "", false},
      {"https://alice:pw@node.example", "https://alice:pw@node.example", "", false},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", "", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "", false},
      {"http://localhost:8080", "http://localhost:8080", "", false},
      {"http://[::1]:8080", "http://[::1]:8080", "", false},
      {"http://node.example", "http://node.example", "", true},  // taken, with a warning
      {"http://10.0.0.7:8080", "http://10.0.0.7:8080", "", true},
      {"htp://node.example", "", "a node URL starts with http:// or https://", false},
      {"ftp://node.example", "", "a node URL starts with http:// or https://", false},
      {"file:///etc/passwd", "", "a node URL starts with http:// or https://", false},
      {"HTTPS://node.example", "", "a node URL starts with http:// or https://", false},
      {"node.example:8080", "", "a node URL starts with http:// or https://", false},
      {"https://a.example https://b.example", "", "it contains a space", false},
      {" https://node.example", "", "it contains a space", false},
      {"https://node.example\t", "", "it contains a control character", false},
      {"https://", "", "it names no host", false},
      {"https:///work", "", "it names no host", false},
      {"https://user@:443", "", "it names no host", false},
      {"https://node.example:", "", "its port is not a number from 1 to 65535", false},
      {"https://node.example:0", "", "its port is not a number from 1 to 65535", false},
      {"https://node.example:65536", "", "its port is not a number from 1 to 65535", false},
      {"https://node.example:80x", "", "its port is not a number from 1 to 65535", false},
      {"https://[::1", "", "its IPv6 address has no closing ]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const NodeUrlCheck check = check_node_url(c.given);
    EXPECT_EQ(check.problem, c.problem);
    if (check.problem.empty()) {
      EXPECT_EQ(check.url, c.url);
      EXPECT_EQ(check.plain_remote, c.plain_remote);
    }
  }
}

}  // namespace
