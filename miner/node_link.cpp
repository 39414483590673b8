#include "miner/node_link.h"

#include "miner/console.h"
#include "miner/console_text.h"

#include <cstdio>

std::string payee_line(const WorkSearch::Payee& payee) {
  switch (payee.check.outcome) {
    case PayeeCheck::Outcome::Malformed:
      return "\n  [" + node_text(payee.node) + "] REFUSING work: pool_miner_address is not a well-formed address (" +
             console_text(payee.address) + ") -- would have signed a hash built around it.\n";
    case PayeeCheck::Outcome::Changed:
      // Both addresses are well-formed: nothing to escape.
      return "\n  [" + node_text(payee.node) + "] REFUSING work: pool_miner_address changed mid-session (" +
             payee.pinned + " -> " + payee.address +
             ") -- if the pool genuinely rotated its payout address, restart the miner to accept it "
             "deliberately.\n";
    case PayeeCheck::Outcome::Pinned:
      return "  mining is crediting pool address: " + payee.address +
             " -- verify this matches your pool's advertised address.\n";
    case PayeeCheck::Outcome::OwnAddress:
    case PayeeCheck::Outcome::SameAsPinned:
      break;
  }
  return "";
}

std::string discovered_peer_line(const std::string& peer) {
  return "\n  discovered new peer: " + console_text(peer) + "\n";
}

Supervisor::Refresh NodeLink::refresh(RefreshForm form) {
  WorkSearch search = client_.find_work();
  for (const NodeProblem& problem : search.problems) state_.reports.problem(problem);
  for (const WorkSearch::Payee& payee : search.payee_checks) {
    if (const std::string line = payee_line(payee); !line.empty()) console_printf("%s", line.c_str());
  }
  if (!search.offer) return search.refused ? Supervisor::Refresh::Refused : Supervisor::Refresh::NoWork;

  const std::string node = search.offer->node;
  const std::shared_ptr<const PublishedWork> published =
      state_.work.publish(std::move(search.offer->node), std::move(search.offer->work));
  state_.shares.consecutive_rejections.exchange(0);
  nodes_used_.add(node);
  state_.reports.note_result(node, NodeRequest::Work, "ok");

  const Work& work = published->work;
  console_printf(form == RefreshForm::Startup ? "[%s] hit=%s  freq=%.6f MHz  score=%.4f  difficulty=%lld\n"
                                              : "\n[%s] hit=%s  freq=%.6f MHz  score=%.4f  difficulty=%lld\n",
                 node_text(node).c_str(), console_text(work.source_name).c_str(), work.freq_mhz,
                 work.verification_score, static_cast<long long>(work.difficulty));
  std::fflush(stdout);
  return Supervisor::Refresh::Published;
}

Supervisor::PollOutcome NodeLink::poll() {
  const std::shared_ptr<const PublishedWork> current = state_.work.current();
  // No work yet, so no node to ask: a failed poll, as the count wants it.
  if (!current) return {false, true};
  try {
    const StatusReport report =
        client_.poll_status(current->node, current->work.previous_hash, current->work.has_pool_miner_address);
    for (const std::string& peer : report.new_peers) {
      console_printf("%s", discovered_peer_line(peer).c_str());
    }
    if (!report.discovery_failure.empty()) {
      state_.reports.problem({current->node, NodeRequest::Status, report.discovery_failure});
      return {report.tip_moved, true};
    }
    state_.reports.note_result(current->node, NodeRequest::Status, "ok");
    return {report.tip_moved, false};
  } catch (const std::exception& e) {
    state_.reports.problem({current->node, NodeRequest::Status, failure_reason(e)});
    return {false, true};
  }
}

Supervisor::Hooks NodeLink::hooks() {
  Supervisor::Hooks hooks;
  hooks.now = [] { return Supervisor::Clock::now(); };
  // A tick's sleep ends early when a share's answer asks for new work.
  hooks.sleep = [this](std::chrono::nanoseconds duration) { state_.sleep_unless_news(duration); };
  hooks.poll = [this] { return poll(); };
  hooks.refresh = [this] { return refresh(RefreshForm::Supervisor); };
  hooks.candidates = [this] { return client_.candidate_nodes(); };
  return hooks;
}
