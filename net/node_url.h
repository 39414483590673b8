// A node URL given on the command line, checked before anything is asked of
// the user: a typing mistake should end the run at once with its reason, not
// be retried against nothing for ever.
#pragma once

#include <string>

struct NodeUrlCheck {
  std::string url;      // the URL to use: as given, less one trailing "/"
  std::string problem;  // why it cannot be a node's URL; empty when it can
  bool plain_remote = false;  // plain http:// to a host that is not this machine
};

// "http://" or "https://" (lower case), then a host, an optional port from
// 1 to 65535, and an optional path; no blank or control character anywhere.
NodeUrlCheck check_node_url(const std::string& url);
