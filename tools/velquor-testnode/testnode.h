// The test node: a local stand-in for a network node. It hands out one unit of
// work at a time, reports a chain tip and peers, takes shares, and can be told
// to misbehave in the ways a real node on the internet might.
#pragma once

#include "tools/velquor-testnode/faults.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testnode {

// The work handed out at GET /work; previous_hash is always the chain tip.
struct WorkSettings {
  int64_t index = 1;
  double timestamp = 1700000000.25;
  std::string hit_hash;  // empty: derived from the index
  std::string tip;       // empty: a fixed genesis hash
  double verification_score = 0.875;
  int64_t difficulty = 1;
  std::string target = target_decimal("2^248");
  std::string transfer_hash;
  int64_t dataset_cycle = 1;
  std::string classifier_version = "testnode-1";
  std::optional<std::string> pool_address;
  bool has_hit = true;
  std::string source_name = "testnode";
  double freq_mhz = 1420.405751;
  // hit_hash and transfer_hash are padded with '0' to at least this many
  // characters (0: as they are), for work too large to pass on a command line.
  int64_t field_bytes = 0;
};

struct Settings {
  WorkSettings work;
  nlohmann::json peers;                  // null: /status has no "peers"
  nlohmann::json work_set = nlohmann::json::object();  // raw members put into /work
  std::vector<std::string> work_remove;  // members left out of /work
  bool reject_all = false;
  int64_t block_every = 0;  // every Nth valid share closes a block; 0: never
  std::map<std::string, Fault> faults;   // by request path
};

// What a share check found. hash_hex is the share's hash when it was computed.
struct Verdict {
  bool valid = false;
  std::string reason;
  std::string hash_hex;
};
// Checks a submission against one /work answer that was handed out.
using ShareVerifier =
    std::function<Verdict(const nlohmann::json& work_answer, const nlohmann::json& submission)>;

class Node {
 public:
  Node(Settings settings, ShareVerifier verifier);

  // Routes GET /work, GET /status, POST /submit_work, GET /stats, POST /control
  // and /echo on a server.
  void install(httplib::Server& server);

  // Applies a control object (see --help); returns the node's state. Throws
  // std::invalid_argument for a malformed object, leaving earlier members applied.
  nlohmann::json control(const nlohmann::json& request);
  nlohmann::json stats() const;

  // Ends delayed and streaming answers so that the servers can stop.
  void stop();

 private:
  struct Stats {
    uint64_t work_served = 0, status_served = 0, submits = 0;
    uint64_t valid = 0, invalid = 0, stale = 0, refused = 0, blocks = 0;
    std::string last_reason;
    nlohmann::json last_submit;
  };
  using Normal = std::function<nlohmann::json()>;

  void serve(const httplib::Request& req, httplib::Response& res, const Normal& normal);
  std::optional<Fault> take_fault(const std::string& path);
  bool wait_ms(int64_t ms);  // false when the node is stopping
  int blackhole_port();      // opens the silent listener on first use; 0 if it cannot
  nlohmann::json work_answer_locked() const;
  nlohmann::json status_answer();
  nlohmann::json submit_answer(const httplib::Request& req);
  void advance_locked(const std::string& new_tip);
  nlohmann::json state_locked() const;
  nlohmann::json stats_locked() const;

  const Settings initial_;
  ShareVerifier verifier_;
  mutable std::mutex mu_;
  Settings settings_;
  Stats stats_;
  std::deque<nlohmann::json> served_;  // recent /work answers, newest first
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  uint64_t huge_peers_ = 0;  // huge_peer answers so far, to make each URL new
  int blackhole_fd_ = -1;    // listening, never accepted on; kept until exit
  int blackhole_port_ = 0;
};

}  // namespace testnode
