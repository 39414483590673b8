/*
 * Answers HTTP/1 requests about the miner from a small fixed set of threads. One thread accepts
 * connections, polls them all and collects each request until it is whole; it also writes the
 * refusals, so a slow client cannot hold it up. A request that passes the parser and the admission
 * check moves, socket included, into the waiting_ queue, where a handler thread takes it, builds
 * the answer and closes the exchange. Another thread samples the mining state at intervals. mu_
 * guards the queue, and wake_ serves handlers and sampler alike. Constructing the server binds the
 * listener; start() must follow before requests are read, and stop() joins the threads.
 */
#include "miner/api_server.h"

#include "miner/api_address.h"
#include "miner/api_render.h"
#include "miner/pause_reasons.h"
#include "miner/password_file.h"
#include "miner/console.h"
#include "wallet/system_text.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t TOKEN_MAX_BYTES = 1024;
constexpr auto SAMPLE_INTERVAL = std::chrono::seconds(1);
// Longest sleep of the read loop in one poll. wake_ does not interrupt that poll, so this also
// bounds how late the loop notices stopping_.
constexpr int ACCEPT_WAIT_MS = 200;

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The message goes through the JSON library, so quotes in it are escaped. The closing newline is
// part of the body and counts in Content-Length.
ApiServer::Answer error_answer(int status, const std::string& message) {
  ApiServer::Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = nlohmann::json{{"error", message}}.dump() + "\n";
  return a;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs at both ends. For a text of blanks alone begin meets end and the result
// is empty.
std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// A token must travel in a header: visible ASCII, no spaces.
void check_token(const std::string& token, const std::string& where) {
  if (token.empty()) throw ApiRefused("the API token " + where + " is empty");
  if (token.size() > TOKEN_MAX_BYTES) {
    throw ApiRefused("the API token " + where + " is longer than " + std::to_string(TOKEN_MAX_BYTES) + " bytes");
  }
  for (char c : token) {
    // Catches bytes above 0x7f whichever way char is signed: as negative values they fall under
    // the first test, as positive ones under the second.
    if (c <= 0x20 || c > 0x7e) {
      throw ApiRefused("the API token " + where + " may hold only visible ASCII characters, no spaces");
    }
  }
}


// Sends everything before the deadline; false when the peer went or time ran out.
bool send_all(const ApiSocket& socket, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Worked out anew each round, so a client that takes a few bytes at a time cannot stretch the
    // deadline. Less than a millisecond left truncates to 0 and counts as over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !socket.wait_writable(static_cast<int>(left))) return false;
    const long n = socket.send_some(data.data() + sent, data.size() - sent);
    if (n < 0) return false;
    // n may be 0 when the socket took nothing; the loop then waits again with the time that
    // remains.
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What the client still sends after its answer is read and dropped for a
// moment (at most this much), so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr size_t LINGER_MAX_BYTES = 64 * 1024;
constexpr int LINGER_MAX_MS = 500;

// The whole answer as it goes on the wire.
std::string answer_text(const ApiServer::Answer& a) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  head += "Content-Type: " + a.content_type + "\r\n";
  // The body's full size even when head_only is set: the answer to HEAD states the length that GET
  // would have.
  head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  // extra_headers must be empty or whole lines, each ending in CRLF, because the blank line that
  // ends the head follows directly.
  head += a.extra_headers;
  head += "\r\n";
  return a.head_only ? head : head + a.body;
}

// Blocks the calling thread until the deadline at the latest, then for up to LINGER_MAX_MS more
// while it drains the client.
void send_answer(const ApiSocket& socket, const ApiServer::Answer& a, Clock::time_point deadline) {
  if (!send_all(socket, answer_text(a), deadline)) return;
  // Tells the client that the answer is complete while the receiving side stays open for the
  // draining below.
  socket.shutdown_send();
  const auto linger_end = Clock::now() + std::chrono::milliseconds(LINGER_MAX_MS);
  char buffer[4096];
  for (size_t dropped = 0; dropped < LINGER_MAX_BYTES;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - Clock::now()).count();
    if (left <= 0 || !socket.wait_readable(static_cast<int>(left))) return;
    const long n = socket.receive(buffer, sizeof buffer);
    // -2 means there was nothing to read after all, so wait again; 0 is the peer's end and other
    // negative values are failures.
    if (n == -2) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

std::string api_token_from_environment(const std::string& variable) {
  const std::optional<std::string> value = environment_variable(variable);
  // An unset variable and an empty one get different messages: the empty one is refused by
  // check_token.
  if (!value) throw ApiRefused("the API token variable " + variable + " is not set");
  const std::string token = *value;
  check_token(token, "in " + variable);
  return token;
}

std::string api_token_from_file(const std::string& path) {
  std::string token;
  try {
    token = read_private_first_line(path, "API token file", TOKEN_MAX_BYTES,
                                    "its first line is longer than " + std::to_string(TOKEN_MAX_BYTES) + " bytes");
  } catch (const std::runtime_error& e) {
    // Turns the file reader's error into ApiRefused, so that callers meet the same type for a bad
    // file as for a bad token.
    throw ApiRefused(e.what());
  }
  check_token(token, "in " + path);
  return token;
}

bool api_token_matches(const std::string& authorization, const std::string& token) {
  // Digests of equal length, compared in constant time: neither the token's
  // bytes nor its length can be found by timing the answers.
  static const std::string scheme = "bearer ";
  // The scheme matches in any letter case, the token only exactly. The strict > asks for at least
  // one byte after "bearer ".
  const bool scheme_ok =
      authorization.size() > scheme.size() && lower(authorization.substr(0, scheme.size())) == scheme;
  const std::string given = scheme_ok ? authorization.substr(scheme.size()) : std::string();
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  // Both digests are computed even when the scheme is wrong. The empty() test keeps an
  // unconfigured token from matching anything.
  return scheme_ok && !token.empty() && CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Binds first and checks afterwards, because whether the address is loopback is known from what
// listen_tcp returns. No thread runs yet.
ApiServer::ApiServer(const ApiConfig& config, MiningState& state, int threads)
    : config_(config), dashboard_(make_dashboard_page()), state_(state, threads) {
  listener_ = listen_tcp(config.host, config.port);
  if (!listener_.loopback && config.token.empty()) {
    // Closed by hand because the destructor of an object whose constructor throws does not run.
    listener_.socket.close();
    throw ApiRefused("refusing to serve the API on " + listener_.address +
                     ", which is not a loopback address, without a token: give --api-token-env VAR or "
                     "--api-token-file PATH");
  }
}

// The threads use this object, and destroying a std::thread that is still joinable ends the
// process, so they are joined first.
ApiServer::~ApiServer() { stop(); }

std::string ApiServer::url() const {
  const bool v6 = listener_.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + listener_.address + "]" : listener_.address) + ":" + std::to_string(port()) + "/";
}

// The threads capture this, so the object must stay where it is until stop() has joined them. A
// second call would start a second set of loops.
void ApiServer::start() {
  threads_.emplace_back([this] { sampler_loop(); });
  for (int i = 0; i < HANDLER_THREADS; ++i) threads_.emplace_back([this] { handler_loop(); });
  threads_.emplace_back([this] { read_loop(); });
}

void ApiServer::stop() {
  {
    // Set under mu_ so that a thread which has just tested its wait condition, but does not sleep
    // yet, cannot miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  // Requests still queued are dropped without an answer.
  waiting_.clear();
}

void ApiServer::sampler_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Sampling runs without the lock, so the reader can queue requests and the handlers can take
    // them meanwhile.
    lock.unlock();
    state_.sample();
    lock.lock();
    // Each queued request also notifies wake_; the predicate sends the sampler back to sleep until
    // the interval is over or the server stops.
    wake_.wait_for(lock, SAMPLE_INTERVAL, [this] { return stopping_.load(); });
  }
}

namespace {

// Reads the head: the request line and the fields the API uses. 0, or the
// status of the refusal with its reason.
int parse_head(const std::string& received, size_t header_end, ApiServer::Request& request, std::string& problem) {
  // Request line: METHOD SP TARGET SP HTTP/1.x
  const size_t line_end = received.find("\r\n");
  // The caller has already found the blank line at header_end, so a line end exists and line_end
  // is at most header_end.
  const std::string line = received.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // For "GET /metrics HTTP/1.1" sp1 is 3 and sp2 is 12, so the path is the 8 characters from index
  // 4.
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
    problem = "not an HTTP/1 request";
    return 400;
  }
  request.method = line.substr(0, sp1);
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is cut off, so /metrics?x=1 is matched as /metrics.
  if (const size_t query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
  int content_lengths = 0;
  bool transfer_encoding = false;
  size_t at = line_end + 2;
  while (at < header_end) {
    size_t next = received.find("\r\n", at);
    if (next == std::string::npos || next > header_end) next = header_end;
    const std::string field = received.substr(at, next - at);
    at = next + 2;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(field.substr(0, colon));
    const std::string value = trimmed(field.substr(colon + 1));
    if (name == "authorization") {
      request.authorization = value;
    } else if (name == "host") {
      // Without a token admit() decides by the Host, so it must not be ambiguous.
      if (request.host) {
        problem = "more than one Host";
        return 400;
      }
      request.host = value;
    } else if (name == "origin") {
      // Two origins are no origin the API knows.
      request.origin = request.origin ? std::string("null") : value;
    } else if (name == "sec-fetch-site") {
      // A repeated field becomes "cross-site", a value that from_web_page counts as foreign.
      request.fetch_site = request.fetch_site ? std::string("cross-site") : lower(value);
    } else if (name == "transfer-encoding") {
      transfer_encoding = true;
    } else if (name == "content-length") {
      // One length, in digits: with two, a proxy in front and the API
      // could each see a different end of the request.
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        problem = "bad Content-Length";
        return 400;
      }
      // At most nine digits were let through, so the conversion below cannot overflow. The count
      // is judged after the loop, when all fields have been seen.
      ++content_lengths;
      request.content_length = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
  }
  if (content_lengths > 1) {
    problem = "more than one Content-Length";
    return 400;
  }
  // Must come before the next check: a request with both fields gets 400, one with
  // Transfer-Encoding alone gets 501.
  if (transfer_encoding && content_lengths > 0) {
    problem = "Content-Length together with Transfer-Encoding";
    return 400;
  }
  if (transfer_encoding) {
    problem = "request bodies must come with a Content-Length";
    return 501;
  }
  if (request.content_length > ApiServer::BODY_MAX_BYTES) {
    problem = "request body too large";
    return 413;
  }
  return 0;
}

// host[:port] or [v6]:port: the name (brackets kept) and whether the
// port, when there is one, is a number.
bool split_host(const std::string& text, std::string& name, std::string& port) {
  // "localhost:8080" gives name "localhost" and port "8080"; "[::1]" gives "[::1]" and an empty
  // port. An unbracketed "::1" fails, since its name would end at 0 and leave ":1" as the port.
  size_t name_end = 0;
  if (!text.empty() && text[0] == '[') {
    name_end = text.find(']');
    if (name_end == std::string::npos) return false;
    ++name_end;
  } else {
    name_end = std::min(text.find(':'), text.size());
  }
  name = text.substr(0, name_end);
  port.clear();
  if (name_end < text.size()) {
    if (text[name_end] != ':') return false;
    port = text.substr(name_end + 1);
    // Five digits at most keep a later std::stoi in range; the value itself may still exceed
    // 65535.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return !name.empty();
}

// 127.a.b.c in dotted decimal.
bool loopback_v4(const std::string& name) {
  int parts = 0;
  size_t at = 0;
  bool first_is_127 = false;
  while (parts < 4) {
    const size_t end = std::min(name.find('.', at), name.size());
    const std::string part = name.substr(at, end - at);
    // The order matters: std::stoi runs only on one to three digits, so it can neither throw nor
    // overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    if (parts == 0) first_is_127 = part == "127";
    ++parts;
    if (end == name.size()) break;
    at = end + 1;
  }
  return parts == 4 && at <= name.size() && name.find('.', at) == std::string::npos && first_is_127;
}

}  // namespace

// One connection as the read loop sees it: collecting the head, then the body, or, once refused,
// sending and draining. Other threads do not touch it.
struct ApiServer::Reading {
  ApiSocket socket;
  Clock::time_point since;  // accepted
  std::string received;
  bool have_head = false;
  // Offset in received just after the blank line; meaningful once have_head is set.
  size_t body_at = 0;
  Request request;
  // Once refused: the answer going out, then what the client still sends
  // read and dropped until the deadline.
  bool refused = false;
  bool peer_done = false;
  std::string outgoing;
  size_t sent = 0;
  size_t drained = 0;
  // Set when the connection is refused, and not to be read before that.
  Clock::time_point close_by;
};

// What passes from the read loop to a handler. The body stays behind because no endpoint uses it;
// since goes along so that the answer's deadline still counts from the accept.
struct ApiServer::Admitted {
  ApiSocket socket;
  Clock::time_point since;
  Request request;
};

bool ApiServer::loopback_host(const std::string& host) const {
  std::string name, port;
  if (!split_host(lower(host), name, port)) return false;
  // Any port: a tunnel's local port is as good as the API's own.
  if (name == "localhost" || name == "[::1]" || loopback_v4(name)) return true;
  // The address the listener is bound to counts as well, with brackets for IPv6 because split_host
  // keeps them in the name.
  const bool v6 = listener_.address.find(':') != std::string::npos;
  return name == lower(v6 ? "[" + listener_.address + "]" : listener_.address);
}

bool ApiServer::own_origin(const std::string& origin) const {
  static const std::string scheme = "http://";
  const std::string text = lower(origin);
  if (text.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string host = text.substr(scheme.size());
  std::string name, port;
  if (!split_host(host, name, port) || !loopback_host(name)) return false;
  // Unlike the Host check, the port must be the listener's own: another port on the same machine
  // is another origin. An origin without a port means 80, the default for http.
  return (port.empty() ? 80 : std::stoi(port)) == listener_.port;
}

// A request with neither field counts as not coming from a page, as programs other than browsers
// usually send neither. "same-site" counts as foreign.
bool ApiServer::from_web_page(const Request& request) const {
  if (request.origin && !own_origin(*request.origin)) return true;
  return request.fetch_site && *request.fetch_site != "same-origin" && *request.fetch_site != "none";
}

// Runs as soon as the head is parsed, so a request that fails here is refused without waiting for
// its body.
bool ApiServer::admit(const Request& request, Answer& refusal) const {
  if (!config_.token.empty()) {
    // The page alone comes without the token: a browser cannot send one
    // when it opens a page.
    if (api_token_matches(request.authorization, config_.token) || request.path == "/") return true;
    refusal = error_answer(401, "a bearer token is required");
    refusal.extra_headers = "WWW-Authenticate: Bearer realm=\"velquor-miner\"\r\n";
    return false;
  }
  // Without a token the address is the only guard; a page whose name has
  // been pointed at 127.0.0.1 still sends its own name as the Host.
  if (request.host && loopback_host(*request.host)) return true;
  // A request without any Host ends here too.
  refusal = error_answer(403, "the Host must name a loopback address without the API token");
  return false;
}

void ApiServer::read_loop() {
  // In the order accepted: the front is the oldest.
  std::vector<std::unique_ptr<Reading>> reading;
  std::vector<ApiPollItem> items;
  char buffer[4096];

  // Sends nothing itself: it stores the answer, and step() writes it as the socket allows. The
  // time limit starts afresh at the refusal.
  const auto refuse = [](Reading& r, Answer a) {
    r.refused = true;
    a.head_only = r.have_head && r.request.method == "HEAD";  // a refused HEAD gets its head alone too
    r.outgoing = answer_text(a);
    r.close_by = Clock::now() + std::chrono::milliseconds(REFUSAL_TIME_LIMIT_MS);
  };
  // What a whole head or more allows: a refusal, or the handlers' turn.
  const auto progress = [&](Reading& r) {
    if (!r.have_head) {
      const size_t header_end = r.received.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        if (r.received.size() >= HEADER_MAX_BYTES) refuse(r, error_answer(431, "request header too large"));
        return;
      }
      // One receive can bring the end of the head and run past the limit together, so a complete
      // head is measured too.
      if (header_end + 4 > HEADER_MAX_BYTES) {
        refuse(r, error_answer(431, "request header too large"));
        return;
      }
      std::string problem;
      if (const int status = parse_head(r.received, header_end, r.request, problem); status != 0) {
        refuse(r, error_answer(status, problem));
        return;
      }
      // Set before admit() so that refuse() knows the method and leaves the body out for HEAD.
      r.have_head = true;
      r.body_at = header_end + 4;
      Answer refusal;
      if (!admit(r.request, refusal)) {
        refuse(r, refusal);
        return;
      }
    }
    // The body is counted, not examined: with body_at 120 and a content_length of 10, 130 bytes
    // make the request whole. Until then each new piece of data leads back here.
    if (r.received.size() < r.body_at + r.request.content_length) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.size() >= WAITING_MAX) {
      dropped_.fetch_add(1);
      refuse(r, error_answer(503, "too many requests at once"));
      return;
    }
    // The Reading is not removed here. The sweep for closed sockets drops it, which relies on a
    // moved-from ApiSocket no longer reporting itself open.
    waiting_.push_back(std::make_unique<Admitted>(Admitted{std::move(r.socket), r.since, std::move(r.request)}));
    // Not notify_one: the sampler waits on the same condition variable and could take the single
    // wake-up while the handlers sleep on.
    wake_.notify_all();
  };
  // Does one round of work for a connection and does not wait. It may close the socket but leaves
  // the vector alone, so the caller's indexes stay valid.
  const auto step = [&](Reading& r, const ApiPollItem& item) {
    if (r.refused) {
      if (item.writable && r.sent < r.outgoing.size()) {
        const long n = r.socket.send_some(r.outgoing.data() + r.sent, r.outgoing.size() - r.sent);
        if (n < 0) return r.socket.close();
        r.sent += static_cast<size_t>(n);
        if (r.sent == r.outgoing.size()) r.socket.shutdown_send();
      }
      if (item.readable && !r.peer_done) {
        // Closing with bytes unread would reset the connection before the
        // client has read the answer: they are read and dropped.
        const long n = r.socket.receive(buffer, sizeof buffer);
        if (n == 0) r.peer_done = true;
        if (n == -1) return r.socket.close();
        if (n > 0) r.drained += static_cast<size_t>(n);
      }
      // The answer must be out in full, and the client finished or past the drain limit. If
      // neither happens, close_by ends the connection.
      if (r.sent == r.outgoing.size() && (r.peer_done || r.drained > LINGER_MAX_BYTES)) r.socket.close();
      return;
    }
    if (!item.readable) return;
    // Never more than the largest request there can be.
    const size_t room = HEADER_MAX_BYTES + BODY_MAX_BYTES - std::min(r.received.size(), HEADER_MAX_BYTES + BODY_MAX_BYTES);
    // A request within the limits is whole before the room runs out, since body_at and
    // content_length are each held to their own maximum.
    if (room == 0) return r.socket.close();
    const long n = r.socket.receive(buffer, std::min(sizeof buffer, room));
    if (n == -2) return;
    if (n <= 0) return r.socket.close();  // the peer closed or failed before its request was whole
    r.received.append(buffer, static_cast<size_t>(n));
    progress(r);
  };

  while (!stopping_.load()) {
    // Past their time: a head not in within the second is answered 408 and
    // the connection's place given up.
    const auto now = Clock::now();
    for (auto& r : reading) {
      if (!r->refused) {
        // Both limits count from the accept, so the body's limit includes the time the head took.
        const bool late = r->have_head ? now >= r->since + std::chrono::milliseconds(BODY_TIME_LIMIT_MS)
                                       : now >= r->since + std::chrono::milliseconds(HEAD_TIME_LIMIT_MS);
        if (late) refuse(*r, error_answer(408, "request not complete in time"));
      } else if (now >= r->close_by) {
        r->socket.close();
      }
    }
    reading.erase(std::remove_if(reading.begin(), reading.end(), [](const auto& r) { return !r->socket.is_open(); }),
                  reading.end());

    // The poll ends at the nearest deadline of any connection, or after ACCEPT_WAIT_MS if that
    // comes sooner.
    auto wake_at = now + std::chrono::milliseconds(ACCEPT_WAIT_MS);
    // items[0] is the listener and items[i + 1] belongs to reading[i]; nothing may be added to or
    // removed from reading until the steps below are done.
    items.assign(1, ApiPollItem{&listener_.socket, true, false});
    for (const auto& r : reading) {
      const bool sending = r->refused && r->sent < r->outgoing.size();
      // Once the peer has ended its side the socket would keep reporting readable, and the loop
      // would spin until close_by.
      items.push_back(ApiPollItem{&r->socket, !(r->refused && r->peer_done), sending});
      const auto until = r->refused ? r->close_by
                                    : r->since + std::chrono::milliseconds(r->have_head ? BODY_TIME_LIMIT_MS
                                                                                        : HEAD_TIME_LIMIT_MS);
      wake_at = std::min(wake_at, until);
    }
    // Rounded up: with 0.4 ms left, rounding down would poll with 0 over and over until the
    // deadline passed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    if (poll_sockets(items.data(), items.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0) {
      // Keeps a poll that fails again and again from taking a whole core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (size_t i = 0; i < reading.size(); ++i) step(*reading[i], items[i + 1]);

    if (!items[0].readable) continue;
    // A bound on accepts per round, so that a flood of new connections does not keep the present
    // ones from their turn.
    for (size_t i = 0; i < READING_MAX; ++i) {
      ApiSocket connection = listener_.socket.accept_connection();
      if (!connection.is_open()) break;  // none left, out of descriptors, or the peer left already
      // Connections closed or handed over in this round must not count towards READING_MAX, or a
      // live one would be evicted for them.
      reading.erase(std::remove_if(reading.begin(), reading.end(), [](const auto& r) { return !r->socket.is_open(); }),
                    reading.end());
      if (reading.size() >= READING_MAX) {
        // The oldest has had the most time to send its request.
        dropped_.fetch_add(1);
        // The evicted connection gets no answer, though it is counted in dropped_.
        reading.erase(reading.begin());
      }
      auto r = std::make_unique<Reading>();
      r->socket = std::move(connection);
      r->since = Clock::now();
      reading.push_back(std::move(r));
    }
  }
}

void ApiServer::handler_loop() {
  for (;;) {
    std::unique_ptr<Admitted> admitted;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_.load() || !waiting_.empty(); });
      // Stopping goes before the queue: a handler does not work off what is left.
      if (stopping_) return;
      admitted = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Called after the lock is released, so a slow client holds up one handler and not the queue.
    serve(*admitted);
  }
}

void ApiServer::serve(Admitted& admitted) {
  const Request& r = admitted.request;
  Answer a = answer(r.method, r.path, r.authorization, from_web_page(r));
  a.head_only = r.method == "HEAD";
  // The deadline counts from the accept, so time spent reading and queueing comes off the time for
  // sending.
  send_answer(admitted.socket, a, admitted.since + std::chrono::milliseconds(REQUEST_TIME_LIMIT_MS));
}

// Takes GET alone; HEAD gets 405 here, unlike on the read endpoints.
ApiServer::Answer ApiServer::dashboard_answer(const std::string& method) const {
  if (method != "GET") {
    Answer a = error_answer(405, "use GET");
    a.extra_headers = "Allow: GET\r\n";
    return a;
  }
  Answer a;
  a.content_type = "text/html; charset=utf-8";
  a.body = dashboard_.html;
  // The policy and the HTML come from the same dashboard_ object and must be sent as a pair.
  a.extra_headers = "Content-Security-Policy: " + dashboard_.content_security_policy +
                    "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
  return a;
}

ApiServer::Answer ApiServer::answer(const std::string& method, const std::string& path,
                                    const std::string& authorization, bool from_web_page) {
  if (path == "/") return dashboard_answer(method);
  // Comes before the path check, so without the token an unknown path gets 401 and not 404.
  if (!config_.token.empty() && !api_token_matches(authorization, config_.token)) {
    Answer a = error_answer(401, "a bearer token is required");
    a.extra_headers = "WWW-Authenticate: Bearer realm=\"velquor-miner\"\r\n";
    return a;
  }
  const bool read = path == "/1/summary" || path == "/metrics" || path == "/health";
  const bool control = path == "/1/pause" || path == "/1/resume";
  if (!read && !control) return error_answer(404, "no such endpoint");
  if (read && method != "GET" && method != "HEAD") {
    Answer a = error_answer(405, "use GET");
    a.extra_headers = "Allow: GET, HEAD\r\n";
    return a;
  }
  if (control && method != "POST") {
    Answer a = error_answer(405, "use POST");
    a.extra_headers = "Allow: POST\r\n";
    return a;
  }
  if (control && config_.token.empty() && from_web_page) {
    // Without a token any web page the user opens could post here.
    return error_answer(403, "control requests from a web page need the API token");
  }

  Answer a;
  if (path == "/health") {
    // The health also sets the HTTP status, so a probe can go by the code without parsing the
    // body.
    const Health health = health_of(state_.snapshot());
    a.status = health.status;
    a.content_type = "application/json";
    a.body = health_json(health);
    return a;
  }
  if (path == "/metrics") {
    a.content_type = "text/plain; version=0.0.4; charset=utf-8";
    a.body = metrics_text(state_.snapshot());
    return a;
  }
  if (path == "/1/pause") {
    // The result decides about the console line alone; the client gets the summary either way.
    if (state_.pause()) {
      console_printf("\n  paused (API) -- POST /1/resume%s to resume\n", state_.keys_on() ? " or press r" : "");
    }
  } else if (path == "/1/resume") {
    if (state_.resume()) {
      // Other reasons to pause may remain after the API's own is lifted, so they are read from a
      // snapshot taken after resume().
      const std::string still = pause_text(state_.snapshot().pause_bits());
      // With nothing left to name, the format has no %s and the extra argument is ignored, as the
      // printf rules allow.
      console_printf(still.empty() ? "\n  resumed (API)\n" : "\n  resumed (API) -- still %s\n", still.c_str());
    }
  }
  a.content_type = "application/json";
  // A new snapshot, taken after any pause or resume above.
  a.body = summary_json(state_.snapshot());
  return a;
}

// Returns a server that is bound but not yet started. Bad addresses and tokens end in ApiRefused.
std::unique_ptr<ApiServer> open_api(const std::string& address, const std::string& token_env,
                                    const std::string& token_file, MiningState& state, int threads) {
  ApiConfig config;
  if (const std::string problem = parse_api_address(address, config); !problem.empty()) throw ApiRefused(problem);
  if (!token_env.empty()) config.token = api_token_from_environment(token_env);
  // With both sources given the file's token replaces the variable's, yet a missing or bad
  // variable has already thrown by then.
  if (!token_file.empty()) config.token = api_token_from_file(token_file);
  return std::make_unique<ApiServer>(config, state, threads);
}
