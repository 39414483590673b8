#include "miner/submitter.h"

#include "miner/console.h"
#include "miner/console_text.h"
#include "net/failure_reason.h"

#include <algorithm>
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
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = draining_;
    send_here = inline_ && !stopping;
    if (!inline_ && !stopping && queue_.size() < capacity_) {
      queue_.push_back(Entry{std::move(share)});
      state_.shares.queued.store(queue_.size());
      wake_.notify_one();
      return true;
    }
  }
  if (send_here) {
    std::lock_guard<std::mutex> lock(send_mu_);
    Entry entry{std::move(share)};
    if (deliver(entry)) count_lost(entry.share, "its node did not take it");
    return true;
  }
  count_lost(share, stopping ? "the miner is stopping" : "too many shares waiting for their nodes");
  return false;
}

size_t Submitter::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

bool Submitter::stale(const Share& share) const {
  // New work was published since: the node has moved on, or the miner has
  // moved to another node. Either way this share can only be refused.
  return state_.work.work_generation() != share.work->generation;
}

namespace {

void count_lost_share(MiningState& state, const Share& share, const std::string& reason, bool say) {
  state.shares.submit_failed.fetch_add(1);
  const std::string& node = share.work->node;
  state.reports.note_result(node, NodeRequest::Submit, reason);
  if (say) {
    console_printf("\n  submit failed: [%s] %s -- the share is lost\n", node_text(node).c_str(), reason.c_str());
  }
}

}  // namespace

namespace {

bool current(const MiningState& state, const Share& share) {
  return share.work->generation == state.work.work_generation();
}

}  // namespace

std::string count_verdict(MiningState& state, const Share& share, const SubmitVerdict& verdict) {
  ShareStats& shares = state.shares;
  switch (verdict.kind) {
    case SubmitVerdict::Kind::Block: {
      const uint64_t blocks = shares.blocks.fetch_add(1) + 1;
      const uint64_t accepted = shares.accepted.fetch_add(1) + 1;
      shares.consecutive_rejections.exchange(0);
      // The node has closed the block: its work is over for everyone (unless
      // newer work is already out).
      if (current(state, share)) state.want_new_work();
      console_printf("\n  BLOCK CLOSED! (#%lld)  blocks: %llu  accepted shares: %llu\n",
                     static_cast<long long>(share.work->work.index), static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(accepted));
      return "block found";
    }
    case SubmitVerdict::Kind::Accepted:
      shares.accepted.fetch_add(1);
      shares.consecutive_rejections.exchange(0);
      return "accepted";
    case SubmitVerdict::Kind::Rejected:
      break;
  }
  shares.consecutive_rejections.fetch_add(1);
  if (verdict.reason_unreadable) {
    // Counted as a rejection in a row, but no verdict that can be shown.
    count_lost_share(state, share, "answer not understood", true);
    return "answer not understood";
  }
  shares.note_rejected(verdict.reason);
  // Stale work that is still the current one: the node has moved on and the
  // miner has not yet. A share of older work says nothing new.
  if (reason_says_stale(verdict.reason) && current(state, share)) state.want_new_work();
  const std::string result = "rejected: " + console_text(verdict.reason);
  console_printf("\n  %s\n", result.c_str());
  return result;
}

void Submitter::count_lost(const Share& share, const std::string& reason, bool say) {
  count_lost_share(state_, share, reason, say);
}

bool Submitter::deliver(Entry& entry) {
  const Share& share = entry.share;
  const std::string& node = share.work->node;
  // Signing is outside the guard below: a key that cannot sign is no node's
  // fault, and every further share would fail the same way.
  nlohmann::json body;
  try {
    body = share_body(share.nonce, identity_, share_signature(identity_, share.hash.data()));
  } catch (const std::exception& e) {
    state_.fail(std::string("signing a share failed: ") + e.what());
    return false;
  }

  if (entry.tries > 0) state_.shares.resent.fetch_add(1);
  SubmitVerdict verdict;
  try {
    verdict = post_(session_, node, body);
  } catch (const std::exception& e) {
    state_.reports.count_failure(node, failure_reason(e));
    if (failed_unprocessed(e) && !inline_) {
      requeue(std::move(entry), failure_reason(e));
      return true;
    }
    // Every lost share is told, with the node and the reason in plain words.
    count_lost(share, failure_reason(e));
    return false;
  }

  note_through();
  const std::string result = count_verdict(state_, share, verdict);
  state_.reports.note_result(node, NodeRequest::Submit, result);
  return false;
}

void Submitter::requeue(Entry entry, const std::string& reason) {
  const Clock::time_point now = Clock::now();
  if (entry.tries == 0) entry.first_try = now;
  const std::string& node = entry.share.work->node;
  if (stale(entry.share)) {
    state_.shares.dropped_stale.fetch_add(1);
    return;
  }
  if (now - entry.first_try >= RESEND_MAX_AGE) {
    count_lost(entry.share, reason + ", and it kept failing");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_) {
      // That was its last try: the miner is stopping. The summary counts it.
      state_.shares.submit_failed.fetch_add(1);
      return;
    }
  }
  state_.reports.note_result(node, NodeRequest::Submit, reason + " (the share waits to be sent again)");
  constexpr size_t delays = sizeof RESEND_DELAYS / sizeof RESEND_DELAYS[0];
  entry.next_try = now + RESEND_DELAYS[std::min(static_cast<size_t>(entry.tries), delays - 1)];
  ++entry.tries;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_front(std::move(entry));
    waiting = queue_.size();
    state_.shares.queued.store(queue_.size());
  }
  if (!outage_.active) {
    // Once per outage, not once per share.
    outage_ = Outage{true, node, 0};
    console_printf("\n  [%s] share not delivered: %s -- %s %s waiting, sent again as soon as the node takes them\n",
                   node_text(node).c_str(), reason.c_str(), std::to_string(waiting).c_str(),
                   waiting == 1 ? "share" : "shares");
  }
}

void Submitter::note_through() {
  if (!outage_.active) return;
  ++outage_.through;
  if (!outage_.recovered) {
    // The node takes shares again: the ones queued behind this one waited too.
    outage_.recovered = true;
    std::lock_guard<std::mutex> lock(mu_);
    outage_.behind = queue_.size();
  } else if (outage_.behind > 0) {
    --outage_.behind;
  }
}

void Submitter::outage_over_if_clear() {
  if (!outage_.active) return;
  if (!outage_.recovered) {
    // The shares that waited went stale (new work, another node) or waited
    // too long before the node took one: nothing waits on it any more.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!queue_.empty() && queue_.front().tries > 0) return;
    }
    console_printf("\n  [%s] no shares wait for it any more (their work was replaced, or they waited too long)\n",
                   node_text(outage_.node).c_str());
    outage_ = Outage{};
    return;
  }
  if (outage_.behind > 0) return;
  console_printf("\n  [%s] taking shares again: %llu of the waiting shares got through\n",
                 node_text(outage_.node).c_str(), static_cast<unsigned long long>(outage_.through));
  outage_ = Outage{};
}

void Submitter::drain() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
      state_.shares.queued.store(queue_.size());
    }
    std::this_thread::sleep_until(entry.next_try);
    if (entry.tries > 0 && stale(entry.share)) {
      state_.shares.dropped_stale.fetch_add(1);
      continue;
    }
    deliver(entry);
  }
  outage_over_if_clear();
}

void Submitter::run(std::stop_token stop) {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, stop, [this] { return !queue_.empty() || draining_; });
      if (stop.stop_requested() || queue_.empty()) return;  // stopped, or draining with nothing left
      // A share waiting to be sent again holds the head until its time comes
      // (a stop's last try does not wait for it), or until new work makes it
      // stale: then it goes at once and the shares behind it move up. The
      // wait is cut into short slices to notice that.
      const Clock::time_point next = queue_.front().next_try;
      if (!draining_ && next > Clock::now() && !stale(queue_.front().share)) {
        wake_.wait_until(lock, stop, std::min(next, Clock::now() + STALE_CHECK_INTERVAL),
                         [this] { return draining_; });
        continue;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
      state_.shares.queued.store(queue_.size());
      busy_ = true;
    }
    if (entry.tries > 0 && stale(entry.share)) {
      state_.shares.dropped_stale.fetch_add(1);
    } else {
      deliver(entry);
    }
    outage_over_if_clear();
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
}

void Submitter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_ && !thread_.joinable()) return;
    draining_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty() && !busy_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A request still in flight now is ended, and the thread returns.
    abort_.store(true);
    thread_.request_stop();
    thread_.join();
  }
  // What never went out is lost; the summary counts it.
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
    state_.shares.queued.store(0);
  }
  state_.shares.submit_failed.fetch_add(left.size());
}
