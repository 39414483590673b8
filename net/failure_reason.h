// Why a request to a node failed, in the plain words a user can act on, and
// the place where the node procedures hand such a failure to whoever reports
// it (the miner prints it; without a reporter nothing is said).
#pragma once

#include <exception>
#include <string>

// "connection refused", "timed out", "certificate check failed",
// "HTTP status 404", "answer not understood", ... for an error that a request
// or the reading of its answer raised.
std::string failure_reason(const std::exception& error);
// The same for the exception being handled (inside a catch block); a thrown
// value that is no std::exception is "request failed".
std::string current_failure_reason();

// Which request to a node a report is about.
enum class NodeRequest { Work, Status, Submit };

// Receives every failed request to a node. Called from the main thread and
// from worker threads at once: it must be thread-safe.
using NodeProblemReporter = void (*)(const std::string& node, NodeRequest request, const std::string& reason);

// Installed once, before any thread that makes requests exists.
void set_node_problem_reporter(NodeProblemReporter reporter);
// Hands the failure to the installed reporter, if any.
void report_node_problem(const std::string& node, NodeRequest request, const std::string& reason);

// Receives what became of every share handed to a node: "accepted", "block
// found", "rejected: REASON" (the node's words, escaped and cut), or why it was
// not delivered. Called from worker threads at once: it must be thread-safe.
// Installed once, before any worker exists; without one nothing is kept.
using NodeResultRecorder = void (*)(const std::string& node, NodeRequest request, const std::string& result);
void set_node_result_recorder(NodeResultRecorder recorder);
void record_node_result(const std::string& node, NodeRequest request, const std::string& result);
