// Why a request to a node failed, in the plain words a user can act on.
#pragma once

#include <exception>
#include <string>

// "connection refused", "timed out", "certificate check failed",
// "HTTP status 404", "answer not understood", ... for an error that a request
// or the reading of its answer raised.
std::string failure_reason(const std::exception& error);
// The reason of a TLS peer whose certificate did not verify.
inline constexpr const char* CERTIFICATE_CHECK_FAILED = "certificate check failed";
// The same for the exception being handled (inside a catch block); a thrown
// value that is no std::exception is "request failed".
std::string current_failure_reason();

// True when the failure shows that the node never processed the request, so
// that sending it again cannot count it twice: the connection was refused,
// or reset or timed out before any byte of an answer, or the answer was
// HTTP 502, 503 or 504 (a proxy without its node, a node busy or starting).
bool failed_unprocessed(const std::exception& error);

// Which request to a node a report is about.
enum class NodeRequest { Work, Status, Submit };

// A failed request to a node: which node, which request, why.
struct NodeProblem {
  std::string node;
  NodeRequest request;
  std::string reason;
};
