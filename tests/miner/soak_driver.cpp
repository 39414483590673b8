/*
 * Plays the soak as a single loop: each round watches the miner for 250 ms, checks it, asks the
 * node for its state about once a second, ends what is due and, every 2 to 5 seconds, injects
 * something new. The deadlines in faults_, edit_until_ and node_back_at_ connect the steps:
 * injectors set them, later rounds clear them, and some injectors hold back while one is pending.
 * Problems go to fail(), whose first reason stops the loop, appears in the summary and makes the
 * result 1.
 */
#include "tests/miner/soak_driver.h"

#include "tests/miner/fault_harness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace fault_harness;
using nlohmann::json;

// No hash-rate line for this long is a hang.
constexpr double HANG_SECONDS = 20;
// A block closes at every this many valid shares (a moved tip, new work).
constexpr int BLOCK_EVERY = 40;
// Peers offered over the whole run, at most: beyond the miner's candidate
// limit, enough to show that the rest are passed over.
constexpr size_t PEER_BUDGET = 3000;
// Work states kept for a restart: the miner may still be mining one of them.
constexpr size_t RECENT_STATES = 3;

// The name goes into the log line; the JSON is sent to the node, either as the fault of a path or,
// from edit_menu(), as the work members to overwrite.
struct Choice {
  const char* name;
  json fault;
};

// Faults per path, each a fault object for POST /control.
const std::map<std::string, std::vector<Choice>>& fault_menu() {
  // Built once, on first use, so references that pick() returns into it stay valid for the whole
  // run. The two "/work" sizes sit on either side of the cap: 8388608 is 8 * 1024 * 1024, and
  // 8388609 is one byte more.
  static const std::map<std::string, std::vector<Choice>> menu = {
      {"/work",
       {{"garbage", {{"mode", "body"}, {"body", "<html>busy</html>"}}},
        {"truncated", {{"mode", "body"}, {"body", R"({"available":true,"index":)"}}},
        {"empty", "empty"},
        {"array", "array"},
        {"null", "null"},
        {"no_work", "no_work"},
        {"available_string", "available_string"},
        {"status_500", "status"},
        {"status_503", {{"mode", "status"}, {"status", 503}}},
        {"redirect", {{"mode", "redirect"}, {"location", "/work"}}},
        {"over_the_cap", {{"mode", "size"}, {"bytes", 8388609}}},
        {"at_the_cap", {{"mode", "size"}, {"bytes", 8388608}}},
        {"endless", "endless"},
        {"slow", "slow"},
        {"drip", {{"mode", "drip"}, {"interval_ms", 100}}},
        {"drop", "drop"},
        {"nesting", {{"mode", "nesting"}, {"balanced", false}}},
        {"invalid_utf8", "invalid_utf8"}}},
      {"/status",
       {{"garbage", {{"mode", "body"}, {"body", "tip?"}}},
        {"tip_as_number", {{"mode", "body"}, {"body", R"({"tip_hash":5})"}}},
        {"array", "array"},
        {"status_500", "status"},
        {"redirect", {{"mode", "redirect"}, {"location", "/status"}}},
        {"over_the_cap", {{"mode", "size"}, {"bytes", 8388609}}},
        {"endless", "endless"},
        {"slow", "slow"},
        {"drip", {{"mode", "drip"}, {"interval_ms", 100}}},
        {"drop", "drop"}}},
      {"/submit_work",
       {{"garbage", {{"mode", "body"}, {"body", "thanks"}}},
        {"accepted_as_string", {{"mode", "body"}, {"body", R"({"accepted":"true"})"}}},
        {"rejections", {{"mode", "body"}, {"body", R"({"accepted":false,"reason":"soak"})"}}},
        {"array", "array"},
        {"status_500", "status"},
        {"redirect", {{"mode", "redirect"}, {"status", 307}}},
        {"over_the_cap", {{"mode", "size"}, {"bytes", 8388609}}},
        {"endless", "endless"},
        {"slow", "slow"},
        {"drop", "drop"}}},
  };
  return menu;
}

// "/work" members of the wrong type: the miner must refuse such work.
const std::vector<Choice>& edit_menu() {
  // Each entry overwrites one member and leaves the rest of the work as it is, so a refusal can be
  // traced to that member.
  static const std::vector<Choice> menu = {
      {"index_true", {{"index", true}}},
      {"target_array", {{"target", json::array({1})}}},
      {"previous_hash_number", {{"previous_hash", 7}}},
      {"hit_null", {{"hit", nullptr}}},
      {"timestamp_text", {{"timestamp", "soon"}}},
      {"available_text", {{"available", "yes"}}},
      {"difficulty_text", {{"difficulty", "hard"}}},
  };
  return menu;
}

// Owns the node, the miner and the schedule of faults for one run. Use one object for one call of
// run(): counters, deadlines and the first failure are not reset.
class Soak {
 public:
  // A seed of 0 is replaced by a drawn one and kept in seed_, so the number printed is the one
  // really used. The sanitizer build gets a target twice as large, 2^245 instead of 2^244.
  explicit Soak(const SoakOptions& options)
      : options_(options),
        seed_(options.seed != 0 ? options.seed : std::random_device{}()),
        random_(seed_),
        wallet_(make_wallet(dir_.path())),
        node_({"--target", sanitized_build() ? "2^245" : "2^244", "--block-every", std::to_string(BLOCK_EVERY)}) {}

  int run();

 private:
  // Meaningful only once run() has set start_, which happens after the miner's start-up.
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  // Every random choice draws from the one generator, so adding, removing or reordering a draw
  // changes all later choices for a given seed.
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  bool chance(double p) { return uniform(0, 1) < p; }
  // The list must not be empty: size() - 1 would wrap around to the largest size_t and the index
  // would run past the end.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
  }
  // The cast turns fractional seconds into the clock's own ticks; a duration in double would not
  // convert to Clock::time_point implicitly.
  Clock::time_point after(double seconds) const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  void say(const std::string& text) const {
    if (!options_.quiet) std::printf("[%7.1fs] %s\n", elapsed(), text.c_str());
    std::fflush(stdout);
  }
  // Keeps the first reason, since later ones are often only its consequences. It does not stop
  // anything itself: callers carry on until the loop looks at failure_.
  void fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
  }

  void check_miner();
  void check_node();
  void expire();
  void inject();
  void inject_fault();
  void move_tip();
  void edit_work();
  void kill_node();
  void bring_node_back();
  void flood_peers();
  // True while "/work" has a fault or its members are altered; move_tip() must not change the work
  // then.
  bool work_unsettled() const { return faults_.count("/work") != 0 || edit_until_.has_value(); }
  void summary();

  // The order of these members matters. They are initialised from top to bottom, so seed_ must
  // come before random_ and dir_ before wallet_. They are destroyed from bottom to top, so the
  // miner goes before the node it talks to and before the directory its wallet was made in.
  SoakOptions options_;
  uint64_t seed_;
  std::mt19937_64 random_;
  test_support::TempDir dir_;
  MinerWallet wallet_;
  RestartableNode node_;
  std::unique_ptr<WatchedMiner> miner_;
  Clock::time_point start_;

  // A path is present only while its fault runs, and at most once, because inject_fault() skips a
  // path that is already here.
  std::map<std::string, Clock::time_point> faults_;  // active, by path, until
  std::optional<Clock::time_point> edit_until_;
  std::optional<Clock::time_point> node_back_at_;
  Clock::time_point next_event_;
  Clock::time_point last_node_check_{};
  std::deque<json> recent_work_;  // newest last
  std::string dead_https_;

  std::map<std::string, size_t> injected_;  // by kind
  size_t peers_announced_ = 0;
  // Tip moves not yet followed by new work, and how long following took.
  std::optional<Clock::time_point> tip_moved_at_;
  // The miner's announce count when the tip moved; a higher count later means that it has taken
  // new work.
  size_t announces_at_move_ = 0;
  size_t tip_moves_followed_ = 0;
  double slowest_follow_ = 0;
  ShareTotals totals_;
  std::string failure_;
};

int Soak::run() {
  const std::string closed = test_support::closed_port_url();
  dead_https_ = "https://" + closed.substr(closed.find("://") + 3);
  std::printf("soak: %.1f min, seed %llu, %d threads, node %s%s\n", options_.minutes,
              static_cast<unsigned long long>(seed_), options_.threads, node_.url().c_str(),
              sanitized_build() ? " (sanitizer build)" : "");
  std::fflush(stdout);

  miner_ = std::make_unique<WatchedMiner>(wallet_, std::vector<std::string>{node_.url()}, options_.threads);
  // The self-test and the first ROM come before any fault.
  if (!miner_->watch_until([&] { return miner_->rate_lines() > 0 && miner_->events().total_announces() > 0; },
                           180s)) {
    fail("the miner did not start mining");
  }
  // The clock starts only now, so the requested minutes are mining time without the self-test and
  // the first ROM. If the start-up failed, failure_ is already set, the loop below is skipped and
  // only the summary follows.
  start_ = Clock::now();
  const auto end = after(options_.minutes * 60);
  next_event_ = after(2);
  try {
    // The order within a round counts: the miner is checked on what watch() has just collected,
    // and a node that is due comes back before inject(), which does nothing while the node is
    // down. The next event is scheduled even then, so events that fall into the down time are
    // dropped, not saved up.
    while (failure_.empty() && Clock::now() < end) {
      miner_->watch(250ms);
      check_miner();
      if (Clock::now() - last_node_check_ >= 1s) check_node();
      expire();
      if (node_back_at_ && Clock::now() >= *node_back_at_) bring_node_back();
      if (Clock::now() >= next_event_) {
        inject();
        next_event_ = after(uniform(2, 5));
      }
    }
    if (failure_.empty()) {
      // End the last faults and let the miner settle before the count.
      if (node_back_at_) bring_node_back();
      // A null fault removes the one set on that path. The node has to be up to receive it, which
      // is why a killed node is brought back first.
      for (const auto& [path, until] : faults_) node_.control({{"faults", {{path, nullptr}}}});
      faults_.clear();
      if (edit_until_) node_.control({{"work_clear_edits", true}});
      edit_until_.reset();
      // Two quiet seconds let shares already under way arrive; check_node() then fetches the
      // totals that the summary prints.
      miner_->watch(2s);
      check_miner();
      check_node();
    }
  } catch (const std::exception& e) {
    // The test node is the driver's own tool: a request to it that fails is
    // the driver's failure, reported like the others.
    fail(std::string("driver: ") + e.what());
  }
  summary();
  return failure_.empty() ? 0 : 1;
}

// Judges the miner from what watch() has gathered and sends no request, so it also works while the
// node is down.
void Soak::check_miner() {
  // One announce more than at the move counts as following it: with 12 noted, a count of 13 ends
  // the wait. The time is taken when this check runs, so it includes the delay until the loop gets
  // here.
  if (tip_moved_at_ && miner_->events().total_announces() > announces_at_move_) {
    ++tip_moves_followed_;
    slowest_follow_ = std::max(slowest_follow_, std::chrono::duration<double>(Clock::now() - *tip_moved_at_).count());
    tip_moved_at_.reset();
  }
  if (!miner_->running()) {
    // The status reads -1 when the miner left no exit status. The other checks are skipped, as the
    // miner's end is the failure to report.
    fail("the miner ended (status " + std::to_string(miner_->exit_status().value_or(-1)) + ")");
    return;
  }
  if (miner_->longest_silence() > HANG_SECONDS) {
    fail("no hash-rate line for " + std::to_string(miner_->longest_silence()) + " s");
  }
  // The miner writes to standard error only at start-up; anything later is a
  // warning or a sanitizer report (ThreadSanitizer reports and carries on).
  if (!miner_->err().empty()) fail("the miner wrote to standard error");
  const long bound = memory_bound_kib(options_.threads);
  if (miner_->peak_kib() > bound) {
    fail("resident memory " + std::to_string(miner_->peak_kib() / 1024) + " MiB, over the bound of " +
         std::to_string(bound / 1024) + " MiB");
  }
}

// Refreshes totals_ and the list of recent work. The time is stamped before the test for a node
// that is down, so that case also waits a second before the next look.
void Soak::check_node() {
  last_node_check_ = Clock::now();
  if (!node_.up()) return;
  try {
    // The empty request asks for no change; only the state in the answer is wanted.
    const json state = node_.control(json::object());
    totals_ = node_.totals();
    // The work the miner may be holding, for a restart.
    if (!edit_until_) {
      // Altered work is left out by the condition above, since a restart from it would bring the
      // wrong types back. Work equal to the newest entry is not added again, so the places go to
      // different states: A A B C D leaves B C D.
      const json& work = state.at("work");
      if (recent_work_.empty() || recent_work_.back() != work) recent_work_.push_back(work);
      while (recent_work_.size() > RECENT_STATES) recent_work_.pop_front();
    }
  } catch (const std::exception& e) {
    fail(std::string("the node stopped answering: ") + e.what());
    return;
  }
  // One invalid share is enough to fail the run; stale and refused shares are only counted.
  if (totals_.invalid > 0) fail("the node found an invalid share (" + totals_.last_invalid_reason + ")");
}

// Ends faults and altered work whose time is up. erase() already returns the next entry, so the
// iterator is advanced by hand only for a fault that stays.
void Soak::expire() {
  const auto now = Clock::now();
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    if (node_.up()) node_.control({{"faults", {{it->first, nullptr}}}});
    say("fault on " + it->first + " ends");
    it = faults_.erase(it);
  }
  if (edit_until_ && now >= *edit_until_) {
    if (node_.up()) node_.control({{"work_clear_edits", true}});
    say("work members back to their types");
    edit_until_.reset();
  }
}

// The limits are cumulative: 55% path fault, 20% tip move, 10% altered work, 8% kill, 7% peer
// flood. A roll of 0.80 is not below 0.75 but below 0.85, so it alters the work. The chosen step
// may still do nothing if its own condition forbids it.
void Soak::inject() {
  if (!node_.up()) return;  // waiting for it to come back
  const double roll = uniform(0, 1);
  if (roll < 0.55) return inject_fault();
  if (roll < 0.75) return move_tip();
  if (roll < 0.85) return edit_work();
  if (roll < 0.93) return kill_node();
  return flood_peers();
}

// Different paths can be faulty together, but a path has one fault at a time: if it is taken, this
// event is given up and no other path is drawn. Each path in the list needs an entry in
// fault_menu(), or at() throws.
void Soak::inject_fault() {
  static const std::vector<std::string> paths = {"/work", "/status", "/submit_work"};
  const std::string& path = pick(paths);
  if (faults_.count(path)) return;
  const Choice& choice = pick(fault_menu().at(path));
  const double seconds = uniform(1, 10);
  // The entry in faults_ follows the request, so a request that throws leaves no fault on record
  // that the node never got.
  node_.control({{"faults", {{path, choice.fault}}}});
  faults_[path] = after(seconds);
  ++injected_["fault " + path];
  char text[160];
  std::snprintf(text, sizeof text, "fault on %s: %s for %.1f s", path.c_str(), choice.name, seconds);
  say(text);
}

void Soak::move_tip() {
  // While "/work" misbehaves the node would hand out work that the miner
  // cannot take, and the miner's own work would fall out of the few the node
  // remembers for checking shares: such a share would be "invalid" through no
  // fault of the miner's. So the tip moves only while "/work" is sound.
  if (work_unsettled()) return;
  const double roll = uniform(0, 1);
  json request;
  std::string what;
  if (roll < 0.7) {
    request = {{"advance", 1}};
    what = "tip moves one block";
  } else if (roll < 0.9) {
    // Far enough for a new ROM (one per 45 blocks): the cache fills and evicts.
    const int blocks = static_cast<int>(uniform(45, 200));
    // The cast cuts off the fraction, giving 45 to 199 blocks. Even 45 is always enough to reach
    // another ROM: from index 44 it leads to 89, which is epoch 1 instead of 0.
    request = {{"advance", blocks}};
    what = "tip moves " + std::to_string(blocks) + " blocks (new ROM)";
  } else {
    const int cycle = static_cast<int>(uniform(1, 6));
    request = {{"advance", 1}, {"dataset_cycle", cycle}};
    what = "tip moves, dataset cycle " + std::to_string(cycle);
  }
  node_.control(request);
  // Only the first of several moves not yet followed starts the clock. Moves at 10 s and 13 s with
  // new work at 14 s count as one followed move that took 4 s.
  if (!tip_moved_at_) {
    tip_moved_at_ = Clock::now();
    announces_at_move_ = miner_->events().total_announces();
  }
  ++injected_["tip move"];
  say(what);
}

// Unlike a fault on "/work", this changes members inside the work itself. Until it expires,
// check_node() records no work and move_tip() waits.
void Soak::edit_work() {
  if (edit_until_) return;
  const Choice& choice = pick(edit_menu());
  const double seconds = uniform(2, 8);
  node_.control({{"work_set", choice.fault}});
  edit_until_ = after(seconds);
  ++injected_["wrong type"];
  char text[160];
  std::snprintf(text, sizeof text, "work member of the wrong type: %s for %.1f s", choice.name, seconds);
  say(text);
}

void Soak::kill_node() {
  // This has to come before the kill: afterwards the node cannot be asked, and the restart is
  // built from these records.
  check_node();  // the newest work on record
  node_.kill();
  // Faults and altered work end with the process, so their deadlines are dropped without a request
  // to clear them.
  faults_.clear();
  edit_until_.reset();
  const double down = uniform(1, 12);
  node_back_at_ = after(down);
  ++injected_["node killed"];
  char text[80];
  std::snprintf(text, sizeof text, "node killed, back in %.1f s", down);
  say(text);
}

// Hands the recorded work to the new process, oldest first, so that it knows the states the miner
// may still be mining. The deadline is cleared even if the restart throws; the failure then ends
// the run instead of a second attempt.
void Soak::bring_node_back() {
  std::vector<json> records;
  for (const json& work : recent_work_) records.push_back(record_of(work));
  try {
    node_.restart(records);
  } catch (const std::exception& e) {
    fail(std::string("the node could not be restarted: ") + e.what());
  }
  node_back_at_.reset();
  say("node back on its port");
}

void Soak::flood_peers() {
  // Once the budget is spent, the event becomes a tip move. Before that the count is cut to what
  // is left: with 2600 announced, at most 400 more are offered.
  if (peers_announced_ >= PEER_BUDGET) return move_tip();
  const size_t count = std::min(PEER_BUDGET - peers_announced_, static_cast<size_t>(uniform(100, 1000)));
  json peers = json::array();
  for (size_t i = 0; i < count; ++i) {
    // Numbering continues across floods, so every address is new: after 250 peers the next flood
    // begins at "/soak-250".
    peers.push_back(dead_https_ + "/soak-" + std::to_string(peers_announced_ + i));
    // These plain ones come on top of count and are not added to peers_announced_; a flood of 100
    // carries 10 of them.
    if (i % 10 == 0) peers.push_back("http://127.0.0.1:1/plain");  // never listed
  }
  peers_announced_ += count;
  node_.control({{"peers", peers}});
  ++injected_["peer flood"];
  say("peers: " + std::to_string(count) + " new https peers in /status");
}

void Soak::summary() {
  // MinerEvents{} makes the whole conditional expression a temporary, which this reference keeps
  // alive to the end of the function; e is therefore a snapshot. The totals_ printed below come
  // from the last check_node() that got an answer, so after a failure they can lag behind the
  // miner's own figures.
  const MinerEvents& e = miner_ ? miner_->events() : MinerEvents{};
  std::printf("\nsoak summary (seed %llu)\n", static_cast<unsigned long long>(seed_));
  std::printf("  uptime:           %.0f s of mining, miner %s\n", elapsed(),
              miner_ && miner_->running() ? "still running" : "ENDED");
  std::printf("  shares found:     %llu reached the node, %zu more failed on the way\n",
              static_cast<unsigned long long>(totals_.submits), e.submit_failed);
  std::printf("  accepted:         %llu verified by the node (%llu shown by the miner)\n",
              static_cast<unsigned long long>(totals_.valid),
              static_cast<unsigned long long>(miner_ ? miner_->shown_accepted() : 0));
  std::printf("  invalid:          %llu  (stale %llu, refused %llu)\n", static_cast<unsigned long long>(totals_.invalid),
              static_cast<unsigned long long>(totals_.stale), static_cast<unsigned long long>(totals_.refused));
  std::printf("  blocks closed:    %llu\n", static_cast<unsigned long long>(totals_.blocks));
  std::printf("  refreshes:        %zu announce lines; %zu runs of rejections made the miner ask for work\n",
              e.total_announces(), e.too_many_rejections);
  std::printf("  tip moves:        %zu followed by new work, the slowest after %.1f s (faults included)\n",
              tip_moves_followed_, slowest_follow_);
  std::printf("  peers listed:     %zu of %zu offered\n", e.peers.size(), peers_announced_);
  std::printf("  hash-rate lines:  %zu, longest silence %.0f s (hang limit %.0f s)\n",
              miner_ ? miner_->rate_lines() : 0, miner_ ? miner_->longest_silence() : 0.0, HANG_SECONDS);
  std::printf("  peak memory:      %ld MiB (VmHWM; bound %ld MiB)\n", miner_ ? miner_->peak_kib() / 1024 : 0,
              memory_bound_kib(options_.threads) / 1024);
  std::printf("  injected:        ");
  for (const auto& [kind, count] : injected_) std::printf(" %s %zu,", kind.c_str(), count);
  std::printf("\n");
  if (miner_ && !miner_->err().empty()) std::printf("  miner stderr:\n%s\n", miner_->err().c_str());
  if (!failure_.empty()) {
    std::printf("FAILED: %s\n", failure_.c_str());
    if (miner_) std::printf("%s\n", miner_->describe().c_str());
  } else {
    std::printf("PASSED\n");
  }
  std::fflush(stdout);
}

}  // namespace

// Catches what run() does not: exceptions from the constructor or from starting the miner, before
// the loop's own handler applies. They give 1, like a failed soak, but no summary.
int run_soak(const SoakOptions& options) {
  try {
    Soak soak(options);
    return soak.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
