// The submitter: the thread that sends the workers' hits to the nodes whose
// work they solved, in the order they were found, and counts and reports the
// nodes' verdicts. A worker hands a share over and hashes on at once, so a
// slow or silent node costs the hashing nothing; the submitter's own session
// keeps its connection to a node from share to share.
//
// A share its node did not process (see failed_unprocessed) stays at the head
// of the queue and is sent again on a growing delay while its work is still
// the current one; shares found after it wait behind it, so the order holds.
// An answer the node gave is final and never resent.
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

// Counts the node's verdict on a share and writes its line (a closed block, a
// rejection); returns the result as the node's record gives it ("block
// found", "accepted", "rejected: " and the reason made printable, or "answer
// not understood" for a rejection whose reason is not text: a rejection in a
// row, and a lost share). A closed block or a stale rejection sets
// new_work_wanted.
std::string count_verdict(MiningState& state, const Share& share, const SubmitVerdict& verdict);

class Submitter {
 public:
  // How one share reaches its node; tests put in a node of their own.
  using Post = std::function<SubmitVerdict(HttpSession&, const std::string& node, const nlohmann::json& body)>;
  using Clock = std::chrono::steady_clock;

  Submitter(MiningState& state, const Wallet& identity, TrustAnchors anchors, Post post = post_share,
            size_t capacity = SUBMIT_QUEUE_CAPACITY);
  ~Submitter();  // stops at once and joins
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Starts the thread. When the system refuses it, shares are sent from the
  // threads that submit them instead (one at a time, never resent), and the
  // reason is returned; empty when the thread runs.
  std::string start();

  // Queues a share; never waits on a node. A full queue counts the share as
  // lost, with the line that says so, and returns false.
  bool submit(Share share);

  // Gives the shares still queued up to `grace` to go out (those waiting to
  // be sent again get one last try at once), then ends the request in
  // flight, counts what is left as lost, and joins the thread.
  void stop(std::chrono::milliseconds grace);

  // Shares queued and not yet delivered.
  size_t queued() const;

  // Sends every queued share on the calling thread, waiting out the resend
  // delays (a submitter whose thread was never started: tests).
  void drain();

  // The sink the workers are given.
  ShareSink sink() {
    return [this](Share share) { submit(std::move(share)); };
  }

 private:
  struct Entry {
    Share share;
    int tries = 0;  // sends that the node did not process
    Clock::time_point first_try{};
    Clock::time_point next_try{};
  };

  void run(std::stop_token stop);
  // Sends the head of the queue once. Returns the entry when it is to be sent
  // again later; otherwise it has been counted.
  bool deliver(Entry& entry);
  // A failure the node did not process: back to the head of the queue, or
  // dropped as stale, or lost when too old.
  void requeue(Entry entry, const std::string& reason);
  void count_lost(const Share& share, const std::string& reason, bool say = true);
  void note_through();
  void outage_over_if_clear();
  bool stale(const Share& share) const;

  MiningState& state_;
  const Wallet& identity_;
  HttpSession session_;
  Post post_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Entry> queue_;  // under mu_
  bool draining_ = false;    // under mu_: stop() was called, the queue runs down
  bool busy_ = false;        // under mu_: a share is being delivered
  bool inline_ = false;      // no thread: submit() delivers, under send_mu_
  std::mutex send_mu_;       // one share at a time on the session without a thread
  std::atomic<bool> abort_{false};

  // The outage being reported (the sending thread's alone): the node that
  // stopped taking shares, and what became of the shares that waited.
  struct Outage {
    bool active = false;
    std::string node;
    uint64_t through = 0;  // answered once the node took them again
    bool recovered = false;  // the node has answered again
    size_t behind = 0;       // shares still to go that waited behind the first one answered
  } outage_;

  std::jthread thread_;
};
