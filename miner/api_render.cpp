/*
 * Turns a snapshot of the miner's counters into the bodies the monitoring API answers with: a JSON
 * summary and a page of metrics in the Prometheus text format, beside a small JSON object for
 * health. The functions read their argument and keep nothing between calls, so the caller must
 * hold the snapshot unchanged while one runs. Rejection reasons are shortened on both paths;
 * label() then makes them printable for the metrics, while the JSON path replaces bad bytes in its
 * final dump. The metrics page grows in an Exposition, where the header of a family has to come
 * before its samples.
 */
#include "miner/api_render.h"

#include "miner/console_text.h"
#include "miner/pause_reasons.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <cstdio>

namespace {

using nlohmann::json;

// The limit applies to the text before the dots, so a shortened result is three bytes longer than
// API_TEXT_MAX_BYTES. The cut counts bytes and may split a UTF-8 character; label() and the
// replacing dump in summary_json both cope with the broken piece.
std::string cut(const std::string& text) {
  return text.size() <= API_TEXT_MAX_BYTES ? text : text.substr(0, API_TEXT_MAX_BYTES) + "...";
}

json rates_json(const HashRates& r) {
  return json{{"10s", r.last_10s}, {"60s", r.last_60s}, {"15m", r.last_15m}, {"highest_10s", r.highest_10s}};
}

// An absent value becomes null rather than a missing key, so a reader of the summary finds the
// same keys on every system and can tell unknown from 0.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A label value as the text format wants it: backslash and double quote
// escaped. A node's reason may hold any bytes, and a label that is not UTF-8
// fails the whole scrape: everything but printable ASCII becomes "?".
std::string label(const std::string& text) {
  std::string out;
  // Cutting comes before escaping, so a backslash is never separated from the character it
  // escapes. The escaped text can therefore be up to twice as long as the cut one.
  for (char c : cut(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      // A reason such as a"b followed by a newline comes out as a\"b?, which stays inside its
      // quotes and on its line.
      out += "\\\"";
    } else if (c < 0x20 || c > 0x7e) {
      // Bytes from 0x80 up are caught whichever sign char has: as negative values they are below
      // 0x20, as positive ones above 0x7e.
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  // An infinite or NaN rate is reported as 0, so the page holds plain decimal numbers only.
  if (!std::isfinite(value)) return "0";
  char text[64];
  // 17 significant digits are enough to read back the same double, and the longest such text, with
  // sign, point and exponent, fits well within the 64 bytes.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Counters stay integers here, since a double would round those above 2^53. An int or a 32-bit
// unsigned argument converts equally well to either overload and would not compile, so such fields
// go through std::to_string.
std::string number(uint64_t value) { return std::to_string(value); }

// Collects the metrics page in the order of the calls. Call family() once per metric name, then
// sample() for each of its series, before the next family starts: the format wants the lines of
// one metric together.
class Exposition {
 public:
  // The help text is written as it is, so it must contain no newline or backslash.
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // The labels arrive complete, as name="value" pairs joined by commas, with their values already
  // escaped. An empty string leaves out the braces.
  void sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Moves the text out, so it has to be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// With simd "avx2" and lanes 4 the name is "avx2x4 compiled" or "avx2x4 interpreted"; while
// compiled_machine is absent it stays "avx2x4".
std::string kernel_name(const ApiSnapshot& s) {
  std::string name = s.simd + "x" + std::to_string(s.lanes);
  if (s.compiled_machine) name += *s.compiled_machine ? " compiled" : " interpreted";
  return name;
}

// This dump is the strict one, which throws on a string that is not UTF-8, so the texts of a
// Health must be valid UTF-8.
std::string health_json(const Health& h) {
  return json{{"status", h.state}, {"reason", h.reason}}.dump() + "\n";
}

// Writes the limbs from index 3, the most significant, down to 0, each padded to 16 digits, so the
// result has 64 digits and reads as one big number. The target {1, 0, 0, 0} gives 63 zeros and a
// final 1.
std::string target_hex(const std::array<uint64_t, 4>& target) {
  std::string hex;
  for (int limb = 3; limb >= 0; --limb) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(target[static_cast<size_t>(limb)]));
    hex += text;
  }
  return hex;
}

std::string summary_json(const ApiSnapshot& s) {
  // Starting from an array, not a default json, makes an empty list come out as [] instead of
  // null.
  json per_thread = json::array();
  for (size_t t = 0; t < s.thread_hashes.size(); ++t) {
    // The hash counters decide how many threads are listed. A thread without an entry in
    // thread_rates yet gets a default HashRates, which avoids reading past the end.
    per_thread.push_back({{"thread", t},
                          {"hashes_total", s.thread_hashes[t]},
                          {"hashrate", rates_json(t < s.thread_rates.size() ? s.thread_rates[t] : HashRates{})}});
  }
  json reasons = json::array();
  for (const auto& [reason, count] : s.rejection_reasons) reasons.push_back({{"reason", cut(reason)}, {"count", count}});
  json nodes = json::array();
  for (const ApiSnapshot::Node& n : s.nodes) {
    // The password is removed before the cut, so without_password sees the whole address and not a
    // shortened one.
    nodes.push_back({{"url", cut(without_password(n.url))},
                     {"request", n.request.empty() ? json(nullptr) : json(n.request)},
                     {"result", cut(n.result)},
                     {"time", optional_json(n.unix_time)}});
  }
  // Stays null without work, so the fields of a work no longer valid are not shown.
  json work = nullptr;
  if (s.has_work) {
    work = {{"index", s.work_index}, {"difficulty", s.work_difficulty}, {"target", target_hex(s.work_target)}};
  }
  json pause_reasons = json::array();
  for (const std::string& key : pause_keys(s.pause_bits())) pause_reasons.push_back(key);

  // The json library reads a braced list as an object when each element is a pair starting with a
  // string, so every entry here must keep that shape. "paused" is derived from the list of
  // reasons, which keeps the two in agreement.
  const json summary = {
      {"version", s.version},
      {"uptime_seconds", s.uptime_seconds},
      {"threads", s.threads},
      {"hashing",
       {{"simd", s.simd},
        {"lanes", s.lanes},
        {"compiled_machine", optional_json(s.compiled_machine)},
        {"huge_page_bytes", optional_json(s.huge_page_bytes)},
        {"rom_bytes", optional_json(s.rom_bytes)}}},
      {"hashes_total", s.hashes_total},
      {"hashrate", rates_json(s.rates)},
      {"hashrate_history", {{"step_seconds", ApiSnapshot::HISTORY_STEP_SECONDS}, {"rates", s.rate_history}}},
      {"per_thread", per_thread},
      {"shares",
       {{"accepted", s.accepted},
        {"rejected", s.rejected},
        {"rejected_reasons", reasons},
        {"stale", s.stale},
        {"lost", s.lost},
        {"queued", s.queued},
        {"resent", s.resent},
        {"dropped_stale", s.dropped_stale}}},
      {"blocks", s.blocks},
      {"node", {{"url", s.node.empty() ? json(nullptr) : json(cut(without_password(s.node)))}, {"work", work}}},
      {"nodes", nodes},
      {"paused", !pause_reasons.empty()},
      {"pause_reasons", pause_reasons},
  };
  // Node texts are bytes, not necessarily UTF-8: replaced, never refused.
  return summary.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Families that describe the miner itself appear even when they have no samples or the value is 0;
// those that depend on the system, the process metrics and the huge pages, are left out when the
// value is unknown.
std::string metrics_text(const ApiSnapshot& s) {
  Exposition e;
  e.family("velquor_build_info", "gauge", "The miner's version and the SIMD kernel hashing runs on (always 1).");
  e.sample("velquor_build_info", "version=\"" + label(s.version) + "\",simd=\"" + label(s.simd) + "\"", "1");
  e.family("velquor_miner_info", "gauge",
           "The miner's version, the address its shares pay out to and the hash kernel it runs (always 1).");
  e.sample("velquor_miner_info",
           "version=\"" + label(s.version) + "\",payout_address=\"" + label(s.payout_address) + "\",kernel=\"" +
               label(kernel_name(s)) + "\"",
           "1");
  e.family("velquor_uptime_seconds", "gauge", "Seconds since the miner started.");
  e.sample("velquor_uptime_seconds", "", number(s.uptime_seconds));
  e.family("velquor_threads", "gauge", "Worker threads configured.");
  e.sample("velquor_threads", "", std::to_string(s.threads));

  e.family("velquor_hashes_total", "counter", "Hashes computed by all worker threads.");
  e.sample("velquor_hashes_total", "", number(s.hashes_total));
  e.family("velquor_hashrate_hashes_per_second", "gauge",
           "Hash rate of all worker threads over the last 10 s, 60 s and 15 min.");
  e.sample("velquor_hashrate_hashes_per_second", "window=\"10s\"", number(s.rates.last_10s));
  e.sample("velquor_hashrate_hashes_per_second", "window=\"60s\"", number(s.rates.last_60s));
  e.sample("velquor_hashrate_hashes_per_second", "window=\"15m\"", number(s.rates.last_15m));
  e.family("velquor_hashrate_highest_10s_hashes_per_second", "gauge",
           "The highest hash rate of all worker threads over a full 10 s window.");
  e.sample("velquor_hashrate_highest_10s_hashes_per_second", "", number(s.rates.highest_10s));

  e.family("velquor_thread_hashes_total", "counter", "Hashes computed by each worker thread.");
  for (size_t t = 0; t < s.thread_hashes.size(); ++t) {
    e.sample("velquor_thread_hashes_total", "thread=\"" + std::to_string(t) + "\"", number(s.thread_hashes[t]));
  }
  e.family("velquor_thread_hashrate_hashes_per_second", "gauge",
           "Hash rate of each worker thread over the last 10 s, 60 s and 15 min.");
  for (size_t t = 0; t < s.thread_rates.size(); ++t) {
    const std::string thread = "thread=\"" + std::to_string(t) + "\",window=";
    e.sample("velquor_thread_hashrate_hashes_per_second", thread + "\"10s\"", number(s.thread_rates[t].last_10s));
    e.sample("velquor_thread_hashrate_hashes_per_second", thread + "\"60s\"", number(s.thread_rates[t].last_60s));
    e.sample("velquor_thread_hashrate_hashes_per_second", thread + "\"15m\"", number(s.thread_rates[t].last_15m));
  }

  // A partition: accepted + rejected + stale is every share the node
  // answered (the summary's "rejected" counts the stale ones too), and lost
  // the shares no node took; sum() is every share whose fate is known.
  e.family("velquor_shares_total", "counter",
           "Shares by result: accepted, rejected (leaving out the stale ones), stale, and lost (never delivered).");
  e.sample("velquor_shares_total", "result=\"accepted\"", number(s.accepted));
  // The counters are unsigned, so the difference is taken only when it cannot wrap. With 5
  // rejected and 2 stale the sample is 3; should stale exceed rejected, it is 0.
  e.sample("velquor_shares_total", "result=\"rejected\"", number(s.rejected >= s.stale ? s.rejected - s.stale : 0));
  e.sample("velquor_shares_total", "result=\"stale\"", number(s.stale));
  e.sample("velquor_shares_total", "result=\"lost\"", number(s.lost));
  e.family("velquor_shares_rejected_total", "counter", "Shares the nodes refused, by the reason they gave.");
  for (const auto& [reason, count] : s.rejection_reasons) {
    e.sample("velquor_shares_rejected_total", "reason=\"" + label(reason) + "\"", number(count));
  }
  e.family("velquor_shares_lost_total", "counter", "Shares not delivered because the submission failed.");
  e.sample("velquor_shares_lost_total", "", number(s.lost));
  e.family("velquor_shares_queued", "gauge",
           "Shares waiting to be sent, among them those whose node did not take them yet.");
  e.sample("velquor_shares_queued", "", number(s.queued));
  e.family("velquor_shares_resent_total", "counter",
           "Sends of a share again after its node did not process the first (refused, 502, 503, 504, no answer).");
  e.sample("velquor_shares_resent_total", "", number(s.resent));
  e.family("velquor_shares_dropped_stale_total", "counter",
           "Shares dropped unsent because their work went stale while they waited to be sent again.");
  e.sample("velquor_shares_dropped_stale_total", "", number(s.dropped_stale));
  e.family("velquor_blocks_total", "counter", "Blocks closed by the miner's shares.");
  e.sample("velquor_blocks_total", "", number(s.blocks));

  // One value serves both families below, so the overall flag and the single reasons cannot
  // disagree.
  const uint32_t pause = s.pause_bits();
  e.family("velquor_paused", "gauge",
           "1 while the workers are paused (by the user, on battery, while the user is active, for want of work).");
  e.sample("velquor_paused", "", pause != 0 ? "1" : "0");
  e.family("velquor_paused_reason", "gauge", "1 for each reason the workers are paused for.");
  for (const PauseReason& reason : PAUSE_REASONS) {
    // Reasons not in force are written as 0 instead of being left out, so each series continues
    // when a pause ends.
    e.sample("velquor_paused_reason", std::string("reason=\"") + reason.key + "\"", (pause & reason.bit) ? "1" : "0");
  }

  e.family("velquor_work_index", "gauge", "Block index of the work being mined.");
  // A sample needs a number, so 0 stands for having no work, where the summary has null.
  e.sample("velquor_work_index", "", s.has_work ? std::to_string(s.work_index) : "0");
  e.family("velquor_work_difficulty", "gauge", "Difficulty of the work being mined.");
  e.sample("velquor_work_difficulty", "", s.has_work ? std::to_string(s.work_difficulty) : "0");
  // Two nodes whose labels come out the same (credentials or bytes that
  // the label leaves out) are one series.
  std::map<std::pair<std::string, std::string>, uint64_t> failures;
  // The key is the finished label pair, since that is what identifies a series. Two entries with
  // counts 2 and 3 whose labels match become one sample of 5; written separately they would be a
  // duplicate series.
  for (const NodeFailureCount& f : s.node_failures) failures[{label(f.node), label(f.reason)}] += f.count;
  e.family("velquor_node_request_failures_total", "counter",
           "Requests to a node (work, status, submit) that failed, by node and reason.");
  for (const auto& [key, count] : failures) {
    // The keys were escaped when the map was filled; passing them through label() again would
    // double their backslashes.
    e.sample("velquor_node_request_failures_total", "node=\"" + key.first + "\",reason=\"" + key.second + "\"",
             number(count));
  }

  // The standard process metrics, each where the system gives it.
  const ProcessStats& p = s.process;
  // Keeps an absent value absent and otherwise formats it with the number() overload that fits the
  // field's type.
  const auto text = [](const auto& value) {
    return value ? std::optional<std::string>(number(*value)) : std::nullopt;
  };
  const struct {
    const char* name;
    const char* type;
    const char* help;
    std::optional<std::string> value;
  } process[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       text(p.cpu_seconds)},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", text(p.resident_bytes)},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", text(p.virtual_bytes)},
      {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
       text(p.start_time_seconds)},
      {"process_open_fds", "gauge", "Number of open file descriptors.", text(p.open_fds)},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", text(p.max_fds)},
  };
  for (const auto& metric : process) {
    // Skips the header along with the sample, so an unknown value is not mistaken for a measured
    // 0.
    if (!metric.value) continue;
    e.family(metric.name, metric.type, metric.help);
    e.sample(metric.name, "", *metric.value);
  }

  // Tests whether the value is known, not whether it is nonzero: a ROM with no huge pages is still
  // reported, as 0.
  if (s.huge_page_bytes) {
    e.family("velquor_rom_huge_page_bytes", "gauge", "Bytes of the ROM the system holds on huge pages.");
    e.sample("velquor_rom_huge_page_bytes", "", std::to_string(*s.huge_page_bytes));
  }
  return e.take();
}
