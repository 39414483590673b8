/*
 * Runs a mock mining node over HTTP whose work, peers and failures can be changed while it runs.
 * The routes set up by install mostly go through serve, which takes the fault set for the path and
 * either sends a ready-made bad answer or calls the route's normal function and perhaps alters its
 * result. Settings, statistics and the list of served work are shared by the handler threads under
 * mu_, and the functions ending in _locked expect the caller to hold it. /stats and /control
 * bypass serve, so a fault cannot cut them off.
 */
#include "tools/velquor-testnode/testnode.h"

#include "hash/hex.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace testnode {

namespace {

// Older work a share is still recognised as stale for.
constexpr size_t SERVED_HISTORY = 4;

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  velquor::write_hex(digest, SHA256_DIGEST_LENGTH, out.data());
  return out;
}

// Both the work answer and the status answer take the tip from here, so previous_hash and tip_hash
// agree unless a work_set edit changes the former.
std::string effective_tip(const WorkSettings& w) {
  return w.tip.empty() ? sha256_hex("velquor-testnode genesis") : w.tip;
}

// Only ever lengthens: with field_bytes 100 a 64-character digest gains 36 zeros, while zero, a
// negative number or a size the text already reaches leaves it unchanged.
std::string padded(std::string text, int64_t field_bytes) {
  if (field_bytes > 0 && text.size() < static_cast<size_t>(field_bytes)) {
    text.resize(static_cast<size_t>(field_bytes), '0');
  }
  return text;
}

// Without a configured value the hash follows from the index, so it changes with each new index
// and repeats when the same index is set again.
std::string effective_hit_hash(const WorkSettings& w) {
  return padded(w.hit_hash.empty() ? sha256_hex("velquor-testnode hit " + std::to_string(w.index)) : w.hit_hash,
                w.field_bytes);
}

void set_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Closes the request's connection without an answer: shutting the socket down
// (not closing it, so the descriptor stays the server's) makes the client see
// the connection end before any byte of a response.
bool drop_connection(const httplib::Request& req) {
  if (req.ssl != nullptr) {
    const int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return false;
#ifdef _WIN32
    return ::shutdown(static_cast<SOCKET>(fd), SD_BOTH) == 0;
#else
    return ::shutdown(fd, SHUT_RDWR) == 0;
#endif
  }
#ifdef _WIN32
  return false;
#else
  // Plain HTTP: find the connected socket by its two port numbers.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Closed descriptors and those that are not sockets fail here and are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // The server's port alone would match its other connections too; the client's port picks out
    // this one. The socket calls return ports in network byte order, hence ntohs before comparing.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      return ::shutdown(fd, SHUT_RDWR) == 0;
    }
  }
  // Nothing was shut down, so the connection is still usable and serve can answer 501 on it.
  return false;
#endif
}

// A listening socket on 127.0.0.1 that is never accepted on: the kernel
// completes the connection (until the backlog is full, and then leaves it
// pending), and no byte ever comes back, so a client waits for its time limit.
int open_silent_listener(int& port) {
#ifdef _WIN32
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return -1;
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back after bind.
  address.sin_port = 0;
#ifdef _WIN32
  int length = sizeof address;
#else
  socklen_t length = sizeof address;
#endif
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return -1;
  }
  port = ntohs(address.sin_port);
  return static_cast<int>(fd);
}

const json& member(const json& request, const char* key) { return request.at(key); }

int64_t int_setting(const json& request, const char* key) {
  const json& v = member(request, key);
  // 3.0 in JSON is parsed as floating point and refused here, whereas number_setting takes both 3
  // and 3.0. The exception text becomes the body of a 400 answer from /control.
  if (!v.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  return v.get<int64_t>();
}
double number_setting(const json& request, const char* key) {
  const json& v = member(request, key);
  if (!v.is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
  return v.get<double>();
}
std::string string_setting(const json& request, const char* key) {
  const json& v = member(request, key);
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return v.get<std::string>();
}
bool bool_setting(const json& request, const char* key) {
  const json& v = member(request, key);
  if (!v.is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
  return v.get<bool>();
}

}  // namespace

// initial_ is the copy that a reset in control goes back to. It has to be made before settings is
// moved from, and since members are initialised in declaration order, initial_ must be declared
// ahead of settings_.
Node::Node(Settings settings, ShareVerifier verifier)
    : initial_(settings), verifier_(std::move(verifier)), settings_(std::move(settings)) {}

void Node::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that a thread in wait_ms cannot test the flag, miss the notification
    // and then sleep for its full time.
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

bool Node::wait_ms(int64_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the value of the predicate, so the negation gives true when the full time
  // passed and false when the node is stopping, at once if it already was. The mutex is released
  // while waiting, so other requests carry on.
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

int Node::blackhole_port() {
  std::lock_guard<std::mutex> lock(mu_);
  // The listener is opened on first use and kept, so later calls report the same port. After a
  // failure the descriptor stays negative, the result is 0, and the next call tries again.
  if (blackhole_fd_ < 0) blackhole_fd_ = open_silent_listener(blackhole_port_);
  return blackhole_fd_ < 0 ? 0 : blackhole_port_;
}

std::optional<Fault> Node::take_fault(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = settings_.faults.find(path);
  if (it == settings_.faults.end()) return std::nullopt;
  // Copied first, because erasing the entry below invalidates the iterator.
  Fault fault = it->second;
  // With times at 3 the fault serves three requests, and the third brings the counter to 0 and
  // removes it. A value of zero or less is never counted down, so that fault stays until control
  // removes it.
  if (it->second.times > 0 && --it->second.times == 0) settings_.faults.erase(it);
  return fault;
}

json Node::work_answer_locked() const {
  const WorkSettings& w = settings_.work;
  json answer = {{"available", true},
                 {"index", w.index},
                 {"timestamp", w.timestamp},
                 {"hit_hash", effective_hit_hash(w)},
                 {"previous_hash", effective_tip(w)},
                 {"verification_score", w.verification_score},
                 {"difficulty", w.difficulty},
                 {"target", w.target},
                 {"transfer_hash", padded(w.transfer_hash, w.field_bytes)},
                 {"dataset_cycle", w.dataset_cycle},
                 {"classifier_version", w.classifier_version}};
  if (w.pool_address) answer["pool_miner_address"] = *w.pool_address;
  if (w.has_hit) answer["hit"] = {{"source_name", w.source_name}, {"freq_mhz", w.freq_mhz}};
  // The edits come after the regular members so that they can replace any of them, even with a
  // value of another type, or add new ones. Removals run last and win over both.
  for (const auto& [key, value] : settings_.work_set.items()) answer[key] = value;
  for (const auto& key : settings_.work_remove) answer.erase(key);
  return answer;
}

json Node::status_answer() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.status_served;
  json answer = {{"tip_hash", effective_tip(settings_.work)}, {"index", settings_.work.index}};
  // Null peers means that the member is left out altogether, which differs from sending an empty
  // list.
  if (!settings_.peers.is_null()) answer["peers"] = settings_.peers;
  return answer;
}

void Node::advance_locked(const std::string& new_tip) {
  WorkSettings& w = settings_.work;
  // The index moves first because the derived tip includes it: advancing from 7 hashes the text
  // for block 8.
  w.index += 1;
  w.tip = new_tip.empty() ? sha256_hex("velquor-testnode block " + std::to_string(w.index)) : new_tip;
  // A configured hit hash belongs to the old block; once it is cleared, effective_hit_hash derives
  // one from the new index.
  w.hit_hash.clear();
  w.timestamp += 10.0;
}

json Node::submit_answer(const httplib::Request& req) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is counted
  // and reported like other bad submissions.
  json submission = json::parse(req.body, nullptr, false);
  // The work being mined now first, then older work handed out: a share that
  // only fits older work is stale.
  std::vector<json> candidates;
  bool current_served = false;
  bool reject_all = false;
  {
    // The lock covers only this snapshot. The verifier works on copies after it is released, so a
    // slow hash does not hold up the other handlers.
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.submits;
    // A body that could not be parsed is kept as a JSON string, so /stats can still show what
    // arrived.
    stats_.last_submit = submission.is_discarded() ? json(req.body) : submission;
    const json current = work_answer_locked();
    candidates.push_back(current);
    for (const json& answer : served_) {
      // The current work is already the first candidate, so a served entry equal to it only sets
      // the flag and is not verified twice.
      if (answer == current) current_served = true;
      else candidates.push_back(answer);
    }
    reject_all = settings_.reject_all;
  }

  Verdict verdict;
  bool stale = false;
  bool refused = false;
  // The verifier reads these members without testing them, so their types are settled here. A
  // negative or fractional nonce is not an unsigned number and counts as malformed.
  const bool well_formed = !submission.is_discarded() && submission.is_object() &&
                           submission.contains("nonce") && submission["nonce"].is_number_unsigned() &&
                           submission.contains("miner_address") && submission["miner_address"].is_string() &&
                           submission.contains("miner_pubkey") && submission["miner_pubkey"].is_string() &&
                           submission.contains("signature") && submission["signature"].is_string();
  // Tested before the form of the submission, so while reject_all is on even a malformed one
  // counts as refused, not invalid.
  if (reject_all) {
    refused = true;
    verdict.reason = "node is rejecting every share";
  } else if (!well_formed) {
    verdict.reason = "malformed submission";
  } else if (!current_served && candidates.size() == 1) {
    // The current work is always a candidate, so a single candidate that was not served means that
    // served_ was empty.
    verdict.reason = "no work handed out";
  } else {
    verdict = verifier_(candidates.front(), submission);
    if (!verdict.valid) {
      // Older work is tried only after the current work fails. If none of it fits either, the
      // reason given for the current work stands.
      for (size_t i = 1; i < candidates.size(); ++i) {
        if (verifier_(candidates[i], submission).valid) {
          stale = true;
          verdict.reason = "stale work";
          break;
        }
      }
    }
  }

  // Taken again to record the outcome; block_every is read as it is now, not as it was at the
  // snapshot.
  std::lock_guard<std::mutex> lock(mu_);
  if (!verdict.valid) {
    if (refused) ++stats_.refused;
    else if (stale) ++stats_.stale;
    else ++stats_.invalid;
    stats_.last_reason = verdict.reason;
    return {{"accepted", false}, {"reason", verdict.reason}};
  }
  ++stats_.valid;
  // The counter was raised just above, so with block_every at 3 the valid shares number 3, 6 and 9
  // each find a block. The share's own hash then becomes the new tip.
  if (settings_.block_every > 0 && stats_.valid % static_cast<uint64_t>(settings_.block_every) == 0) {
    ++stats_.blocks;
    advance_locked(verdict.hash_hex);
    return {{"accepted", true}, {"block_found", true}};
  }
  return {{"accepted", true}};
}

void Node::serve(const httplib::Request& req, httplib::Response& res, const Normal& normal) {
  // Taking the fault uses up one of its times, whatever happens to the request afterwards. Without
  // one, a default Fault stands in.
  const Fault fault = take_fault(req.path).value_or(Fault{});
  // The delay applies before any mode is looked at, so it can be combined with each of them. If
  // the node stops meanwhile, the connection is cut, and the 503 matters only where cutting it did
  // not work.
  if (fault.delay_ms > 0 && !wait_ms(fault.delay_ms)) {
    drop_connection(req);
    set_json(res, 503, "{\"error\":\"node is stopping\"}");
    return;
  }
  const std::string& mode = fault.mode;

  if (mode == "drop") {
    // Once the socket is shut the 200 cannot reach the client; a 501 means that the connection is
    // still open.
    if (!drop_connection(req)) set_json(res, 501, "{\"error\":\"drop is not supported here\"}");
    else set_json(res, 200, "{}");
    return;
  }
  if (mode == "status" || mode == "redirect") {
    const int status = fault.status != 0 ? fault.status : (mode == "status" ? 500 : 302);
    // Without a location the redirect names the requested path itself, so a client that follows it
    // arrives here again and loops for as long as the fault lasts.
    if (mode == "redirect") res.set_header("Location", fault.location.empty() ? req.path : fault.location);
    set_json(res, status,
             fault.has_body ? fault.body
                            : json{{"error", mode == "status" ? "fault injected" : "moved"}}.dump());
    return;
  }
  if (mode == "body") {
    set_json(res, fault.status != 0 ? fault.status : 200, fault.body);
    return;
  }
  if (mode == "empty") {
    set_json(res, fault.status != 0 ? fault.status : 200, "");
    return;
  }
  if (mode == "no_content") {
    res.status = 204;
    return;
  }
  if (mode == "array") return set_json(res, 200, "[\"not\",\"an\",\"object\"]");
  if (mode == "string") return set_json(res, 200, "\"no work here\"");
  if (mode == "null") return set_json(res, 200, "null");
  if (mode == "no_work") return set_json(res, 200, "{\"available\":false}");
  if (mode == "nesting") {
    // A depth of 3 gives "[[[", or "[[[]]]" when balanced; only the second is valid JSON.
    std::string text(static_cast<size_t>(fault.depth), '[');
    if (fault.balanced) text.append(static_cast<size_t>(fault.depth), ']');
    return set_json(res, 200, text);
  }
  if (mode == "endless") {
    res.status = 200;
    // The provider never reports that it is done, so the body goes on until the client leaves or
    // the node stops. It runs after serve has returned and so must not capture serve's locals by
    // reference. Spaces are legal JSON whitespace, so the text never becomes a syntax error.
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      static const std::string chunk(65536, ' ');
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Read again for each chunk, so that stop also ends a stream that is already running.
        if (stopping_) return false;
      }
      return sink.write(chunk.data(), chunk.size());
    });
    return;
  }

  if (mode == "reason") {
    const json rejection = {{"accepted", false}, {"reason", std::string(static_cast<size_t>(fault.bytes), 'r')}};
    return set_json(res, fault.status != 0 ? fault.status : 200, rejection.dump());
  }

  // From here on the real answer is needed, and normal() brings its side effects: /work records
  // what it hands out, and /submit_work counts the share and may advance the chain. The modes that
  // returned above leave all of that untouched.
  json answer = normal();
  if (mode == "huge_peer") {
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The serial makes each URL different, so a client that remembers its peers meets a new one
      // every time.
      serial = ++huge_peers_;
    }
    std::string url = "https://127.0.0.1:1/" + std::to_string(serial) + "/";
    // The comparison is signed and comes first, so the subtraction cannot wrap around. With serial
    // 7 the URL has 22 characters, and a setting of 100 adds 78 more.
    if (static_cast<int64_t>(url.size()) < fault.bytes) url.append(static_cast<size_t>(fault.bytes) - url.size(), 'p');
    answer["peers"] = json::array({url});
  }
  if (mode == "blackhole_peers") {
    const int port = blackhole_port();
    if (port == 0) return set_json(res, 501, "{\"error\":\"no listening socket for blackhole peers\"}");
    json peers = json::array();
    for (int64_t i = 0; i < fault.count; ++i) {
      // All the peers lead to the same silent port; the number in the path keeps them distinct.
      peers.push_back("https://127.0.0.1:" + std::to_string(port) + "/silent-" + std::to_string(i));
    }
    answer["peers"] = peers;
  }
  if (mode == "no_available") answer.erase("available");
  // This mode and the next put a string or a number where /work normally sends the boolean true.
  // On other paths they add the member.
  if (mode == "available_string") answer["available"] = "true";
  if (mode == "available_number") answer["available"] = 1;
  const int status = fault.status != 0 ? fault.status : 200;

  if (mode == "invalid_utf8") {
    std::string text = answer.dump();
    // The bytes 0xff and 0xfe never occur in UTF-8. They are spliced into the finished text
    // because dump() throws on such a string by default.
    const std::string bad = "\"bad\":\"\xff\xfe\"";
    // An object with members gets the bad one in front, followed by a comma and the rest. An empty
    // one is replaced whole, as the comma would otherwise be left dangling.
    text = (text.size() > 2 && text.front() == '{') ? "{" + bad + "," + text.substr(1) : "{" + bad + "}";
    return set_json(res, status, text);
  }
  if (mode == "size") return set_json(res, status, padded_answer(answer, fault.bytes));
  if (mode == "drip") {
    // The provider outlives this call, so it shares ownership of the text instead of referring to
    // a local.
    auto text = std::make_shared<std::string>(fault.has_body ? fault.body : answer.dump());
    const int64_t interval = fault.interval_ms;
    res.status = status;
    res.set_chunked_content_provider("application/json",
                                     [this, text, interval](size_t offset, httplib::DataSink& sink) {
                                       // offset is the number of bytes already sent. Each call
                                       // waits one interval and sends a single byte, so a 200-byte
                                       // body at 50 ms takes about ten seconds.
                                       if (offset >= text->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // A stop request cuts the wait short and ends the response
                                       // unfinished.
                                       if (!wait_ms(interval)) return false;
                                       return sink.write(text->data() + offset, 1);
                                     });
    return;
  }
  // none, slow, and the "available" variants; odd bytes (an echoed body) are
  // replaced rather than failing the answer.
  set_json(res, status, answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Node::install(httplib::Server& server) {
  server.Get("/work", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++stats_.work_served;
      json answer = work_answer_locked();
      // Only a change from the latest entry is recorded, so repeated polling does not push older
      // work out. A fifth entry drops the oldest, and a share for that one then counts as invalid
      // instead of stale. The stored answer is the one from before serve applies a fault to it.
      if (served_.empty() || served_.front() != answer) {
        served_.push_front(answer);
        if (served_.size() > SERVED_HISTORY) served_.pop_back();
      }
      return answer;
    });
  });
  server.Get("/status", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, [this] { return status_answer(); });
  });
  server.Post("/submit_work", [this](const httplib::Request& req, httplib::Response& res) {
    // Capturing req by reference works because serve calls this function before it returns.
    serve(req, res, [this, &req] { return submit_answer(req); });
  });
  server.Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    set_json(res, 200, stats().dump());
  });
  server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      return set_json(res, 400, json{{"error", "the control body must be a JSON object"}}.dump());
    }
    try {
      set_json(res, 200, control(request).dump());
    } catch (const std::exception& e) {
      set_json(res, 400, json{{"error", e.what()}}.dump());
    }
  });
  const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, [&req] {
      json headers = json::object();
      // A header repeated under the same spelling shows only its last value, because the names are
      // object keys.
      for (const auto& [name, value] : req.headers) headers[name] = value;
      return json{{"method", req.method},
                  {"path", req.path},
                  {"body", req.body},
                  {"body_length", req.body.size()},
                  {"content_type", req.get_header_value("Content-Type")},
                  {"content_length", req.get_header_value("Content-Length")},
                  {"transfer_encoding", req.get_header_value("Transfer-Encoding")},
                  {"headers", headers}};
    });
  };
  server.Get("/echo", echo);
  server.Post("/echo", echo);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      // Rethrowing is the way to reach the text inside an exception_ptr. Anything not derived from
      // std::exception keeps the general text.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // dump() with replacement so that an error text with odd bytes still goes out.
    set_json(res, 500, json{{"error", what}}.dump(-1, ' ', false, json::error_handler_t::replace));
  });
}

json Node::control(const json& request) {
  static const std::set<std::string> known = {
      "reset",   "index", "dataset_cycle", "difficulty",  "timestamp", "verification_score",
      "target",  "hit_hash", "tip",        "transfer_hash", "classifier_version", "pool_address",
      "source_name", "freq_mhz", "hit",    "work_set",    "work_remove", "work_clear_edits",
      "advance", "peers", "faults", "clear_faults", "reject_all", "block_every", "reset_stats"};
  for (const auto& [key, value] : request.items()) {
    (void)value;
    // All names are checked before anything changes, so a request with an unknown member leaves
    // the state as it was.
    if (!known.count(key)) throw std::invalid_argument("unknown control member \"" + key + "\"");
  }

  std::lock_guard<std::mutex> lock(mu_);
  WorkSettings& w = settings_.work;
  // Runs before the other members, so they apply on top of the initial settings: a reset together
  // with index 5 gives the initial work at index 5. Clearing served_ means that shares for work
  // handed out earlier are no longer recognised as stale.
  if (request.contains("reset") && bool_setting(request, "reset")) {
    settings_ = initial_;
    stats_ = Stats{};
    served_.clear();
  }
  if (request.contains("index")) w.index = int_setting(request, "index");
  if (request.contains("dataset_cycle")) w.dataset_cycle = int_setting(request, "dataset_cycle");
  if (request.contains("difficulty")) w.difficulty = int_setting(request, "difficulty");
  if (request.contains("timestamp")) w.timestamp = number_setting(request, "timestamp");
  if (request.contains("verification_score")) w.verification_score = number_setting(request, "verification_score");
  if (request.contains("target")) w.target = target_decimal(string_setting(request, "target"));
  if (request.contains("hit_hash")) w.hit_hash = string_setting(request, "hit_hash");
  if (request.contains("tip")) w.tip = string_setting(request, "tip");
  if (request.contains("transfer_hash")) w.transfer_hash = string_setting(request, "transfer_hash");
  if (request.contains("classifier_version")) w.classifier_version = string_setting(request, "classifier_version");
  if (request.contains("pool_address")) {
    // Null takes the address out of the work answer, whereas leaving the member out of the request
    // keeps the present one.
    if (request["pool_address"].is_null()) w.pool_address.reset();
    else w.pool_address = string_setting(request, "pool_address");
  }
  if (request.contains("source_name")) w.source_name = string_setting(request, "source_name");
  if (request.contains("freq_mhz")) w.freq_mhz = number_setting(request, "freq_mhz");
  if (request.contains("hit")) w.has_hit = bool_setting(request, "hit");
  // Comes ahead of work_set and work_remove, so a single request can drop the old edits and bring
  // in new ones.
  if (request.contains("work_clear_edits") && bool_setting(request, "work_clear_edits")) {
    settings_.work_set = json::object();
    settings_.work_remove.clear();
  }
  if (request.contains("work_set")) {
    if (!request["work_set"].is_object()) throw std::invalid_argument("\"work_set\" must be an object");
    for (const auto& [key, value] : request["work_set"].items()) {
      settings_.work_set[key] = value;
      // Without this an earlier removal of the same name would still win, since work_answer_locked
      // applies removals last.
      std::erase(settings_.work_remove, key);
    }
  }
  if (request.contains("work_remove")) {
    const json& names = request["work_remove"];
    if (!names.is_array()) throw std::invalid_argument("\"work_remove\" must be an array of names");
    for (const json& name : names) {
      if (!name.is_string()) throw std::invalid_argument("\"work_remove\" must be an array of names");
      // The reverse of the step above. When one request both sets and removes a name, the removal
      // wins because it runs second.
      settings_.work_set.erase(name.get<std::string>());
      settings_.work_remove.push_back(name.get<std::string>());
    }
  }
  if (request.contains("advance")) {
    const int64_t blocks = int_setting(request, "advance");
    if (blocks < 0 || blocks > 1000000) throw std::invalid_argument("\"advance\" must be 0 to 1000000");
    // Runs after index and tip are set, so index 100 with an advance of 2 ends at 102, with a
    // derived tip in place of the given one. Each step computes a hash under the lock, and the
    // upper limit bounds that time.
    for (int64_t i = 0; i < blocks; ++i) advance_locked("");
  }
  if (request.contains("peers")) settings_.peers = request["peers"];
  // Clearing first lets one request replace the whole set of faults.
  if (request.contains("clear_faults") && bool_setting(request, "clear_faults")) settings_.faults.clear();
  if (request.contains("faults")) {
    const json& faults = request["faults"];
    if (!faults.is_object()) throw std::invalid_argument("\"faults\" must map paths to faults");
    for (const auto& [path, setting] : faults.items()) {
      // Null removes the fault for this path only; paths that are not named keep theirs.
      if (setting.is_null()) settings_.faults.erase(path);
      else settings_.faults[path] = parse_fault(setting);
    }
  }
  if (request.contains("reject_all")) settings_.reject_all = bool_setting(request, "reject_all");
  if (request.contains("block_every")) {
    const int64_t n = int_setting(request, "block_every");
    if (n < 0) throw std::invalid_argument("\"block_every\" must not be negative");
    // Zero turns block finding off, so accepted shares no longer advance the chain.
    settings_.block_every = n;
  }
  // This also restarts the count of valid shares that block_every is measured against.
  if (request.contains("reset_stats") && bool_setting(request, "reset_stats")) stats_ = Stats{};
  // Built under the same lock, so the reply shows the state exactly as this request left it.
  return state_locked();
}

json Node::stats_locked() const {
  return {{"work_served", stats_.work_served}, {"status_served", stats_.status_served},
          {"submits", stats_.submits},         {"valid", stats_.valid},
          {"invalid", stats_.invalid},         {"stale", stats_.stale},
          {"refused", stats_.refused},         {"blocks", stats_.blocks},
          {"last_reason", stats_.last_reason}, {"last_submit", stats_.last_submit}};
}

// Takes the lock for callers that do not hold it. state_locked must use stats_locked instead,
// because std::mutex cannot be locked twice by one thread.
json Node::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_locked();
}

json Node::state_locked() const {
  json faults = json::object();
  for (const auto& [path, fault] : settings_.faults) faults[path] = fault_to_json(fault);
  // The work as /work would build it, edits included, but neither counted nor recorded as served.
  return {{"work", work_answer_locked()},
          {"tip_hash", effective_tip(settings_.work)},
          {"peers", settings_.peers},
          {"reject_all", settings_.reject_all},
          {"block_every", settings_.block_every},
          {"faults", faults},
          {"stats", stats_locked()}};
}

}  // namespace testnode
