// The submitter: the thread that sends the workers' hits to the nodes whose
// work they solved, in the order they were found, and counts and reports the
// nodes' verdicts. A worker hands a share over and hashes on at once, so a
// slow or silent node costs the hashing nothing; the submitter's own session
// keeps its connection to a node from share to share.
#pragma once

#include "miner/mining_state.h"
#include "miner/share.h"
#include "net/http.h"
#include "net/node.h"
#include "protocol/share.h"
#include "wallet/wallet.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class Submitter {
 public:
  // How one share reaches its node; tests put in a node of their own.
  using Post = std::function<SubmitVerdict(HttpSession&, const std::string& node, const nlohmann::json& body)>;

  Submitter(MiningState& state, const Wallet& identity, TrustAnchors anchors, Post post = post_share,
            size_t capacity = SUBMIT_QUEUE_CAPACITY);
  ~Submitter();  // stops at once and joins
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Starts the thread. When the system refuses it, shares are sent from the
  // threads that submit them instead (one at a time), and the reason is
  // returned; empty when the thread runs.
  std::string start();

  // Queues a share; never waits on a node. A full queue counts the share as
  // lost, with the line that says so, and returns false.
  bool submit(Share share);

  // Lets the shares still queued go out for up to `grace`, then ends the
  // request in flight, counts what is left as lost, and joins the thread.
  void stop(std::chrono::milliseconds grace);

  // Shares queued and not yet sent.
  size_t queued() const;

  // Sends every queued share on the calling thread (a submitter whose thread
  // was never started: tests, and the last word when there is no thread).
  void drain();

  // The sink the workers are given.
  ShareSink sink() {
    return [this](Share share) { submit(std::move(share)); };
  }

 private:
  void run(std::stop_token stop);
  void deliver(const Share& share);
  void count_lost(const Share& share, const std::string& reason);

  MiningState& state_;
  const Wallet& identity_;
  HttpSession session_;
  Post post_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Share> queue_;  // under mu_
  bool draining_ = false;    // under mu_: stop() was called, the queue runs down
  bool busy_ = false;        // under mu_: a share is being delivered
  bool inline_ = false;      // no thread: submit() delivers, under send_mu_
  std::mutex send_mu_;       // one share at a time on the session without a thread
  std::chrono::steady_clock::time_point drain_deadline_;  // under mu_
  std::atomic<bool> abort_{false};
  std::jthread thread_;
};
