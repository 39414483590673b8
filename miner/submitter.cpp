#include "miner/submitter.h"

#include "miner/console.h"
#include "miner/console_text.h"
#include "net/failure_reason.h"

#include <exception>
#include <system_error>

Submitter::Submitter(MiningState& state, const Wallet& identity, TrustAnchors anchors, Post post, size_t capacity)
    : state_(state), identity_(identity), session_(anchors), post_(std::move(post)), capacity_(capacity) {
  session_.set_abort_flag(&abort_);
}

Submitter::~Submitter() {
  abort_.store(true);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::string Submitter::start() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    return "";
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    inline_ = true;
    return e.what();
  }
}

bool Submitter::submit(Share share) {
  bool send_here = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    send_here = inline_ && !draining_;
  }
  if (send_here) {
    std::lock_guard<std::mutex> lock(send_mu_);
    deliver(share);
    return true;
  }
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = draining_;
    if (queue_.size() < capacity_ && !stopping) {
      queue_.push_back(std::move(share));
      wake_.notify_one();
      return true;
    }
  }
  count_lost(share, stopping ? "the miner is stopping" : "too many shares waiting for their nodes");
  return false;
}

size_t Submitter::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void Submitter::count_lost(const Share& share, const std::string& reason) {
  state_.shares.submit_failed.fetch_add(1);
  const std::string& node = share.work->node;
  state_.reports.note_result(node, NodeRequest::Submit, reason);
  console_printf("\n  submit failed: [%s] %s -- the share is lost\n", console_text(node).c_str(), reason.c_str());
}

void Submitter::deliver(const Share& share) {
  const std::string& node = share.work->node;
  // Signing is outside the guard below: a key that cannot sign is no node's
  // fault, and every further share would fail the same way.
  nlohmann::json body;
  try {
    body = share_body(share.nonce, identity_, share_signature(identity_, share.hash.data()));
  } catch (const std::exception& e) {
    state_.fail(std::string("signing a share failed: ") + e.what());
    return;
  }

  ShareStats& shares = state_.shares;
  try {
    const SubmitVerdict verdict = post_(session_, node, body);
    std::string result;
    switch (verdict.kind) {
      case SubmitVerdict::Kind::Block: {
        const uint64_t blocks = shares.blocks.fetch_add(1) + 1;
        const uint64_t accepted = shares.accepted.fetch_add(1) + 1;
        shares.consecutive_rejections.exchange(0);
        // The node has closed the block: its work is over for everyone.
        state_.new_work_wanted.store(true);
        console_printf("\n  BLOCK CLOSED! (#%lld)  blocks: %llu  accepted shares: %llu\n",
                       static_cast<long long>(share.work->work.index), static_cast<unsigned long long>(blocks),
                       static_cast<unsigned long long>(accepted));
        result = "block found";
        break;
      }
      case SubmitVerdict::Kind::Accepted:
        shares.accepted.fetch_add(1);
        shares.consecutive_rejections.exchange(0);
        result = "accepted";
        break;
      case SubmitVerdict::Kind::Rejected:
        shares.consecutive_rejections.fetch_add(1);
        if (verdict.reason_unreadable) {
          // Counted as a rejection in a row, but no verdict that can be shown.
          count_lost(share, "answer not understood");
          return;
        }
        shares.note_rejected(verdict.reason);
        if (reason_says_stale(verdict.reason)) state_.new_work_wanted.store(true);
        result = "rejected: " + console_text(verdict.reason);
        console_printf("\n  %s\n", result.c_str());
        break;
    }
    state_.reports.note_result(node, NodeRequest::Submit, result);
  } catch (const std::exception& e) {
    // Every lost share is told, with the node and the reason in plain words.
    count_lost(share, failure_reason(e));
  }
}

void Submitter::drain() {
  for (;;) {
    Share share;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return;
      share = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(share);
  }
}

void Submitter::run(std::stop_token stop) {
  for (;;) {
    Share share;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, stop, [this] { return !queue_.empty() || draining_; });
      if (queue_.empty()) return;  // stopped (or draining) with nothing left
      if (draining_ && std::chrono::steady_clock::now() >= drain_deadline_) return;
      share = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    deliver(share);
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
}

void Submitter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + grace;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // The last shares go out within the grace; a request still in flight
    // then is ended, and the thread returns.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty() && !busy_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    abort_.store(true);
    thread_.request_stop();
    thread_.join();
  }
  // What never went out is lost; the summary counts it.
  std::deque<Share> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
  }
  state_.shares.submit_failed.fetch_add(left.size());
}
