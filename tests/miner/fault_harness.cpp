#include "tests/miner/fault_harness.h"

#include "tests/support/console_output.h"

#include "net/http.h"
#include "wallet/wallet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELQUOR_MINER_EXE
#error "VELQUOR_MINER_EXE names the velquor-miner executable"
#endif

namespace fault_harness {

namespace {

using nlohmann::json;

const char kRatePrefix[] = "\r  ";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The figures of one complete live line starting at `at`, or false when the
// line has not been written out in full yet (or is not one).
bool parse_rate_line(const std::string& out, size_t at, size_t& end, uint64_t& attempts, uint64_t& accepted,
                     double& elapsed) {
  test_support::LiveLine line;
  if (!test_support::parse_live_line(out, at, line, end) || !line.has_attempts || !line.has_elapsed) return false;
  attempts = line.attempts;
  accepted = line.accepted;
  elapsed = line.elapsed;
  return true;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

long memory_bound_kib(int threads) {
  constexpr long ANSWER_CAP_KIB = 8 * 1024;
  const long roms = 4 + threads + 1;  // cache and build, held after eviction, the self-test's
  const long bound = roms * ROM_KIB + (threads + 1) * 4 * ANSWER_CAP_KIB + 32 * 1024;
  return sanitized_build() ? 8 * bound : bound;
}

MinerWallet make_wallet(const std::string& dir) {
  MinerWallet wallet;
  wallet.dir = dir;
  wallet.address = create_wallet(dir, wallet.name, wallet.password).address;
  return wallet;
}

size_t MinerEvents::announced(const std::string& url) const {
  const auto it = announces.find(url);
  return it == announces.end() ? 0 : it->second;
}

size_t MinerEvents::total_announces() const {
  size_t n = 0;
  for (const auto& [url, count] : announces) n += count;
  return n;
}

size_t MinerEvents::total_rejections() const {
  size_t n = 0;
  for (const auto& [reason, count] : rejections) n += count;
  return n;
}

// ---------------------------------------------------------------------------

namespace {

test_support::Child::Options miner_options(const MinerWallet& wallet, const std::vector<std::string>& nodes,
                                           int threads) {
  std::string list;
  for (const auto& n : nodes) list += (list.empty() ? "" : ",") + n;
  test_support::Child::Options o;
  o.argv = {VELQUOR_MINER_EXE,
            "--wallet",
            wallet.name,
            "--wallet-dir",
            wallet.dir,
            "--nodes",
            list,
            "--threads",
            std::to_string(threads),
            // The workers take whatever processor time is left; the faults
            // under test are met by the supervisor, the submissions and the
            // test node, which on a small machine running several of these
            // tests at once (and under a sanitizer, parsing a large answer
            // for seconds) would otherwise wait behind every hashing thread.
            "--cpu-priority",
            "5",
            "--wallet-password-env",
            "VELQUOR_FAULTS_PASSWORD",
            // The live hash-rate line is what the watch reads, also through a pipe.
            "--output",
            "terminal"};
  o.env_set["VELQUOR_FAULTS_PASSWORD"] = wallet.password;
  // Room on the live line for every field, the attempts and time among them.
  o.env_set["COLUMNS"] = "250";
  return o;
}

}  // namespace

WatchedMiner::WatchedMiner(const MinerWallet& wallet, const std::vector<std::string>& nodes, int threads)
    : child_(miner_options(wallet, nodes, threads)) {}

void WatchedMiner::watch(std::chrono::milliseconds duration) {
  watch_until([] { return false; }, duration);
}

bool WatchedMiner::watch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto next_check = Clock::now();
  for (;;) {
    bool held = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    child_.wait_for(
        [&](const std::string&) {
          observe();
          if (Clock::now() < next_check) return false;
          next_check = Clock::now() + 200ms;
          held = done();
          return held;
        },
        std::max(left, std::chrono::milliseconds(0)));
    if (held) return true;
    if (Clock::now() >= deadline) return done();
    // The output has ended before the time was up: the miner is gone.
    if (!running()) {
      observe();
      return done();
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool WatchedMiner::running() {
  if (exit_status_) return false;
  exit_status_ = child_.wait_exit(0ms);
  return !exit_status_.has_value();
}

void WatchedMiner::observe() {
  scan_rate_lines();
  scan_lines();
  sample_memory();
}

void WatchedMiner::scan_rate_lines() {
  const std::string& out = child_.out();
  for (;;) {
    const size_t at = out.find(kRatePrefix, rate_pos_);
    if (at == std::string::npos) {
      // Keep a possible beginning of the prefix for the next read.
      const size_t keep = sizeof kRatePrefix - 1;
      rate_pos_ = std::max(rate_pos_, out.size() > keep ? out.size() - keep : 0);
      return;
    }
    size_t end = 0;
    uint64_t attempts = 0, accepted = 0;
    double elapsed = 0;
    if (!parse_rate_line(out, at, end, attempts, accepted, elapsed)) {
      rate_pos_ = at;  // not complete yet, or garbled: look again next time
      if (out.find(kRatePrefix, at + 1) == std::string::npos) return;
      rate_pos_ = at + 1;
      continue;
    }
    if (shown_elapsed_ >= 0) longest_gap_ = std::max(longest_gap_, elapsed - shown_elapsed_);
    shown_elapsed_ = elapsed;
    shown_attempts_ = attempts;
    shown_accepted_ = accepted;
    ++rate_lines_;
    last_rate_seen_ = Clock::now();
    rate_pos_ = end;
  }
}

void WatchedMiner::scan_lines() {
  const std::string& out = child_.out();
  for (;;) {
    const size_t end = out.find_first_of("\r\n", line_pos_);
    if (end == std::string::npos) return;
    const std::string line = test_support::without_stamps(out.substr(line_pos_, end - line_pos_));
    line_pos_ = end + 1;
    // The live line (its clearing sequence ends it) is read by scan_rate_lines.
    if (line.empty() || line.find(test_support::kLiveLineEnd) != std::string::npos) continue;
    if (starts_with(line, "[")) {
      const size_t close = line.find("] hit=");
      if (close != std::string::npos) {
        ++events_.announces[line.substr(1, close - 1)];
        events_.announce_times.push_back(Clock::now());
      }
    } else if (starts_with(line, "  rejected: ")) {
      ++events_.rejections[line.substr(12)];
    } else if (starts_with(line, "  submit failed: ")) {
      ++events_.submit_failed;
      ++events_.submit_failures[line.substr(17)];
    } else if (line.find("] share not delivered: ") != std::string::npos && starts_with(line, "  [")) {
      const size_t at = line.find("] share not delivered: ");
      const std::string reason = line.substr(at + 23, line.find(" -- ", at) - (at + 23));
      ++events_.shares_waiting[line.substr(2, at - 1) + " " + reason];
    } else if (line.find("] taking shares again: ") != std::string::npos && starts_with(line, "  [")) {
      ++events_.shares_taken_again;
    } else if (starts_with(line, "  BLOCK CLOSED! ")) {
      ++events_.blocks_closed;
    } else if (starts_with(line, "  too many consecutive rejections")) {
      ++events_.too_many_rejections;
    } else if (starts_with(line, "  discovered new peer: ")) {
      events_.peers.push_back(line.substr(23));
    } else if (line.find("REFUSING work: pool_miner_address changed mid-session") != std::string::npos) {
      ++events_.payee_changed;
    } else if (line.find("REFUSING work: pool_miner_address is not a well-formed address") != std::string::npos) {
      ++events_.payee_malformed;
    } else if (starts_with(line, "  mining is crediting pool address: ")) {
      ++events_.payee_pinned;
    } else if (starts_with(line, "  paused: ")) {
      ++events_.paused;
      events_.pause_times.push_back(Clock::now());
    } else if (starts_with(line, "  mining resumed after ")) {
      ++events_.resumed;
    } else if (starts_with(line, "  [")) {
      const size_t close = line.find("] ");
      if (close != std::string::npos) events_.node_problems.push_back(line.substr(2));
    }
  }
}

double WatchedMiner::cpu_seconds() const { return test_support::cpu_seconds(child_.pid()); }

void WatchedMiner::sample_memory() {
  const auto now = Clock::now();
  if (now - last_memory_sample_ < 200ms) return;
  last_memory_sample_ = now;
  const long peak = test_support::status_kib("VmHWM", child_.pid());
  const long resident = test_support::status_kib("VmRSS", child_.pid());
  if (peak >= 0) peak_kib_ = std::max(peak_kib_, peak);
  if (resident >= 0) {
    rss_kib_ = resident;
    peak_kib_ = std::max(peak_kib_, resident);
  }
}

double WatchedMiner::longest_silence() const {
  if (rate_lines_ == 0) return 0;
  return std::max(longest_gap_, seconds(Clock::now() - last_rate_seen_));
}

std::string WatchedMiner::describe() const {
  std::ostringstream s;
  s << "miner after " << seconds(Clock::now() - started_) << " s: " << rate_lines_ << " hash-rate lines, longest silence "
    << longest_silence() << " s, peak memory " << peak_kib_ / 1024 << " MiB, announces "
    << events_.total_announces() << ", submit failures " << events_.submit_failed << ", rejections "
    << events_.total_rejections();
  if (exit_status_) s << ", ENDED with status " << *exit_status_;
  // VELQUOR_FAULTS_FULL_OUTPUT=1 shows everything instead of the last part.
  const char* full = std::getenv("VELQUOR_FAULTS_FULL_OUTPUT");
  const bool all = full != nullptr && std::string(full) == "1";
  std::string tail = !all && out().size() > 3000 ? out().substr(out().size() - 3000) : out();
  std::replace(tail.begin(), tail.end(), '\r', '\n');
  s << "\n--- output (tail) ---\n" << tail << "\n--- stderr ---\n" << err();
  return s.str();
}

// ---------------------------------------------------------------------------

int free_fixed_port() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  const int first = 10000;
  if (low - first < 1000) low = 65000;  // an odd range: take the top instead
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port_in(first, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = port_in(pick);
    // Without SO_REUSEADDR the probe also fails on a port that another test
    // holds for its node that is down (see PortHold) or that has sockets left
    // in TIME_WAIT.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

PortHold::PortHold(int port) {
  // SO_REUSEADDR binds over the connections the killed node left in
  // TIME_WAIT; a socket that never listens does not keep the node's own
  // SO_REUSEADDR bind out later, but a probe without the option fails on it,
  // and connect() never picks an explicitly bound port for itself.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    fd_ = fd;
  } else {
    close(fd);
  }
}

PortHold& PortHold::operator=(PortHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PortHold::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RestartableNode::RestartableNode(std::vector<std::string> args, const test_support::ServerCertificate* cert)
    : args_(std::move(args)), cert_(cert) {
  // Another program may take a port between the probe and the node's bind.
  for (int attempt = 0;; ++attempt) {
    port_ = free_fixed_port();
    if (cert_) https_port_ = free_fixed_port();
    try {
      start({});
      return;
    } catch (const std::exception&) {
      if (attempt >= 5) throw;
    }
  }
}

void RestartableNode::start(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--http-port", std::to_string(port_)};
  if (cert_) args.insert(args.end(), {"--https-port", std::to_string(https_port_)});
  args.insert(args.end(), args_.begin(), args_.end());
  args.insert(args.end(), extra.begin(), extra.end());
  node_ = std::make_unique<test_support::TestNode>(args, cert_);
  url_ = node_->http_url();
  https_url_ = node_->https_url();
}

json RestartableNode::control(const json& request) const {
  if (!node_) throw std::runtime_error("the node is down");
  return node_->control(request);
}

json RestartableNode::stats() const {
  if (!node_) throw std::runtime_error("the node is down");
  return node_->stats();
}

namespace {
ShareTotals add(ShareTotals sum, const json& stats) {
  sum.submits += stats.at("submits").get<uint64_t>();
  sum.valid += stats.at("valid").get<uint64_t>();
  sum.invalid += stats.at("invalid").get<uint64_t>();
  sum.stale += stats.at("stale").get<uint64_t>();
  sum.refused += stats.at("refused").get<uint64_t>();
  sum.blocks += stats.at("blocks").get<uint64_t>();
  sum.work_served += stats.at("work_served").get<uint64_t>();
  if (stats.at("invalid").get<uint64_t>() > 0) sum.last_invalid_reason = stats.at("last_reason").get<std::string>();
  return sum;
}

const json kHoldShares = {{"faults", {{"/submit_work", {{"mode", "status"}, {"status", 503}}}}}};
}  // namespace

ShareTotals RestartableNode::totals() const { return node_ ? add(earlier_, stats()) : earlier_; }

void RestartableNode::kill() {
  if (!node_) return;
  try {
    control(kHoldShares);
    earlier_ = add(earlier_, stats());
  } catch (const std::exception&) {
    // A node that does not answer any more has nothing left to count.
  }
  node_->kill();
  node_.reset();
  // The process is gone and its listening socket with it.
  hold_ = PortHold(port_);
  if (cert_) https_hold_ = PortHold(https_port_);
}

void RestartableNode::hand_out_work() const { http_get_json(url_ + "/work", 5); }

void RestartableNode::restart(const std::vector<json>& records) {
  kill();
  // The old socket went with the process; give the port a few tries in case
  // it is still being released.
  const auto deadline = Clock::now() + 10s;
  hold_.release();
  https_hold_.release();
  for (;;) {
    try {
      start({"--control", kHoldShares.dump()});
      break;
    } catch (const std::exception&) {
      if (Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
  if (records.empty()) hand_out_work();
  for (const json& record : records) {
    control(record);
    hand_out_work();
  }
  control({{"faults", {{"/submit_work", nullptr}}}, {"reset_stats", true}});
}

json record_of(const json& work) {
  return {{"index", work.at("index")},
          {"tip", work.at("previous_hash")},
          {"timestamp", work.at("timestamp")},
          {"hit_hash", work.at("hit_hash")},
          {"dataset_cycle", work.at("dataset_cycle")}};
}

}  // namespace fault_harness
