// velquor-testnode: a local node for trying and testing velquor-miner.
#include "platform/crypto_init.h"
#include "platform/version.h"
#include "tools/velquor-testnode/share_check.h"
#include "tools/velquor-testnode/stop_signal.h"
#include "tools/velquor-testnode/testnode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed whole by --help; a usage error merely points to it. The option names and defaults in it
// are typed by hand, so a change in parse_options or in a default has to be repeated here.
const char* const USAGE =
    R"(usage: velquor-testnode [OPTION]...

A local node for velquor-miner. It listens on 127.0.0.1 only, prints one line
"listening <url>" per server when it is ready, and exits on Ctrl-C or SIGTERM.
Endpoints: GET /work, GET /status, POST /submit_work (the node's own API);
GET /stats (share counters), POST /control (run-time settings and faults) and
GET|POST /echo (describes the request it got) for tests.

Servers
  --http-port N          plain HTTP port; 0 picks a free one (default 0);
                         "off" runs no HTTP server
  --https-port N         HTTPS port; 0 picks a free one (default 0, only with
                         --cert and --key); "off" runs no HTTPS server
  --cert FILE            certificate chain (PEM) for HTTPS
  --key FILE             its private key (PEM)

Work handed out (GET /work; previous_hash is the chain tip)
  --index N              block index (default 1)
  --dataset-cycle N      dataset cycle (default 1)
  --difficulty N         difficulty (default 1)
  --timestamp X          timestamp (default 1700000000.25)
  --verification-score X (default 0.875)
  --target T             hit threshold: decimal digits or 2^N (default 2^248)
  --hit-hash H           (default: derived from the index)
  --transfer-hash H      (default empty)
  --field-bytes N        pad hit_hash and transfer_hash with '0' to N
                         characters each, also after a block (default 0: no
                         padding; at most 67108864)
  --classifier-version V (default testnode-1)
  --pool-address A       name a pool payout address in the work
  --source-name S        "hit" source name (default testnode)
  --freq-mhz F           "hit" frequency (default 1420.405751)
  --no-hit               leave the "hit" member out
  --tip H                chain tip (default: a fixed genesis hash)
  --peer URL             report URL in /status "peers" (repeatable)

Shares (POST /submit_work)
  A share is checked against the work being handed out: the payload rebuilt
  from that work and the nonce (paying the work's pool address, else the
  submitted "miner_address") must hash, with the work's ROM, below the target;
  "signature" must verify over the hash's hex text with "miner_pubkey"; and
  "miner_address" must derive from that key. Answers: {"accepted":true},
  {"accepted":true,"block_found":true} or {"accepted":false,"reason":"..."}.
  A share that fits only older work handed out is rejected as "stale work".
  GET /stats counts valid, invalid, stale, refused shares and blocks.
  --block-every N        every Nth valid share closes a block: the answer says
                         "block_found", the tip moves and the index goes up,
                         so new work follows (default 0: never)
  --reject-all           reject every share
  --submit-delay-ms N    answer shares after N ms
  --drop-submit          close share connections without an answer
  --no-verify            accept every well-formed share unchecked

  --control JSON         apply a control object at start, as POST /control
  --version              print the version and exit
  -h, --help             this text

POST /control takes a JSON object; every member is optional:
  "reset": true                  back to the start-up settings, counters zeroed
  "index", "dataset_cycle", "difficulty", "timestamp", "verification_score",
  "target", "hit_hash", "tip", "transfer_hash", "classifier_version",
  "source_name", "freq_mhz"      as the options above
  "pool_address": "A" | null     name or drop the pool payout address
  "hit": true | false            include the "hit" member
  "work_set": {...}              raw members put into the /work answer as
                                 given, of any type ("index": "42abc",
                                 "hit": null)
  "work_remove": ["name", ...]   members left out of the /work answer
  "work_clear_edits": true       forget work_set and work_remove
  "advance": N                   close N blocks (tip moves, index + N)
  "peers": any JSON              the /status "peers" member (null: none)
  "reject_all": bool, "block_every": N
  "faults": {"/path": F, ...}    answer requests for a path with fault F
                                 (null removes it); "clear_faults": true
  "reset_stats": true
It answers the node's state: the current work, tip, peers, faults and counters.

A fault F is a mode name or {"mode": M, ...} with optional "status", "body",
"location", "delay_ms" (wait before answering, any mode), "interval_ms",
"bytes", "depth", "balanced", "count" and "times" (answers before the fault
clears itself; -1, the default, keeps it). Modes:
  none             the normal answer
  no_work          {"available":false}
  no_available     the normal answer without "available"
  available_string / available_number   "available" as "true" / 1
  array, string, null                   a JSON array / string / null
  status           "status" (default 500) with "body" (default a JSON error)
  redirect         "status" (default 302), Location: "location", JSON body
  body             "status" (default 200) with exactly "body"
  empty            200 with an empty body; no_content: 204
  size             the normal answer padded to exactly "bytes" bytes
                   (default 8388608)
  endless          a body that never ends
  slow             the normal answer after "delay_ms" (default 6000)
  drip             the normal answer (or "body") one byte every "interval_ms"
                   (default 200)
  drop             close the connection without an answer
  nesting          "depth" nested arrays (default 100000), "balanced": false
                   leaves them open
  invalid_utf8     the normal answer with a member holding invalid UTF-8
  reason           {"accepted":false,"reason":R} with R of "bytes" bytes
  huge_peer        the normal answer whose "peers" is one new https URL of
                   "bytes" bytes (a different one each answer)
  blackhole_peers  the normal answer whose "peers" are "count" (default 254)
                   https URLs of a loopback port that accepts connections and
                   never answers

Exit status: 0 after Ctrl-C, SIGTERM or this help; 1 when a server cannot
start; 2 for a usage error.

The whole manual: man velquor-testnode
)";

// Because it never returns, the parse functions below can end in a catch block without a return
// value, and parse_options can use it in the middle of a chain of conditions. Status 2 is the one
// the help gives for usage errors.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "velquor-testnode: %s\n(see --help)\n", message.c_str());
  std::exit(2);
}

// stoll stops at the first character that is no digit, so "12x" yields 12 with used at 2, and the
// comparison with the length 3 rejects it. That throw, an empty text and a number too large for
// long long all land in the same catch and give one message.
int64_t parse_int(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    usage_error(option + " needs an integer, not \"" + text + "\"");
  }
}

// Works like parse_int: trailing characters, as in "1.5MHz", are refused through the used count,
// and a number outside the range of double, such as 1e999, is refused through the exception from
// stod.
double parse_double(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    const double v = std::stod(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return v;
  } catch (const std::exception&) {
    usage_error(option + " needs a number, not \"" + text + "\"");
  }
}

// -1 for "off".
int parse_port(const std::string& option, const std::string& text) {
  // Kept apart from 0, which asks for a free port. Later code tests for a negative value to see
  // that a server is not wanted.
  if (text == "off") return -1;
  const int64_t port = parse_int(option, text);
  // Tested while the value still has 64 bits; after the cast to int a huge number could look like
  // a valid port.
  if (port < 0 || port > 65535) usage_error(option + " needs 0 to 65535 or off");
  return static_cast<int>(port);
}

// The command line after parsing. settings goes to the node as it is; the other members steer
// main() or, like the two submit options, are turned into settings at the end of parse_options.
struct Options {
  testnode::Settings settings;
  int http_port = 0;
  int https_port = 0;
  // Tells an explicit --https-port 0 from the default 0. Without a certificate the first is a
  // usage error, while the second quietly means no HTTPS server.
  bool https_port_given = false;
  std::string cert, key;
  int64_t submit_delay_ms = 0;
  bool drop_submit = false;
  bool verify = true;
  // Kept as text in the order given; main() parses and applies them once the node exists.
  std::vector<std::string> controls;
};

Options parse_options(int argc, char** argv) {
  Options o;
  // A shorthand into o, so that the assignments below land in the settings that are returned.
  testnode::WorkSettings& w = o.settings.work;
  nlohmann::json peers = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Fetches the argument after the current one and advances i, so the loop does not read it
    // again as an option. Call it once per option: a second call would swallow the next argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      print_version_line("Testnode");
      std::exit(0);
    } else if (arg == "--http-port") o.http_port = parse_port(arg, value());
    else if (arg == "--https-port") {
      o.https_port = parse_port(arg, value());
      o.https_port_given = true;
    } else if (arg == "--cert") o.cert = value();
    else if (arg == "--key") o.key = value();
    else if (arg == "--index") w.index = parse_int(arg, value());
    else if (arg == "--dataset-cycle") w.dataset_cycle = parse_int(arg, value());
    else if (arg == "--difficulty") w.difficulty = parse_int(arg, value());
    else if (arg == "--timestamp") w.timestamp = parse_double(arg, value());
    else if (arg == "--verification-score") w.verification_score = parse_double(arg, value());
    else if (arg == "--target") {
      try {
        // target_decimal reports a bad target by throwing, which becomes a usage error here. A
        // missing value does not come this way, since value() exits by itself.
        w.target = testnode::target_decimal(value());
      } catch (const std::exception& e) {
        usage_error(e.what());
      }
    } else if (arg == "--hit-hash") w.hit_hash = value();
    else if (arg == "--transfer-hash") w.transfer_hash = value();
    else if (arg == "--field-bytes") {
      w.field_bytes = parse_int(arg, value());
      // The upper bound is 64 * 1048576 = 67108864, the number in the message and in the help; all
      // three change together.
      if (w.field_bytes < 0 || w.field_bytes > 64 * 1048576LL) usage_error("--field-bytes needs 0 to 67108864");
    }
    else if (arg == "--classifier-version") w.classifier_version = value();
    else if (arg == "--pool-address") w.pool_address = value();
    else if (arg == "--source-name") w.source_name = value();
    else if (arg == "--freq-mhz") w.freq_mhz = parse_double(arg, value());
    else if (arg == "--no-hit") w.has_hit = false;
    else if (arg == "--tip") w.tip = value();
    else if (arg == "--peer") peers.push_back(value());
    else if (arg == "--block-every") {
      o.settings.block_every = parse_int(arg, value());
      if (o.settings.block_every < 0) usage_error("--block-every must not be negative");
    } else if (arg == "--reject-all") o.settings.reject_all = true;
    else if (arg == "--submit-delay-ms") {
      o.submit_delay_ms = parse_int(arg, value());
      if (o.submit_delay_ms < 0) usage_error("--submit-delay-ms must not be negative");
    } else if (arg == "--drop-submit") o.drop_submit = true;
    else if (arg == "--no-verify") o.verify = false;
    else if (arg == "--control") o.controls.push_back(value());
    else usage_error("unknown option " + arg);
  }
  // Assigned only when at least one --peer was given, so that otherwise the default in the
  // settings stays.
  if (!peers.empty()) o.settings.peers = peers;
  // True when exactly one of the two is missing. Both empty means no HTTPS, both given means
  // HTTPS.
  if (o.cert.empty() != o.key.empty()) usage_error("--cert and --key go together");
  if (o.cert.empty()) {
    // An explicit --https-port off passes without a certificate, because it asks for nothing that
    // would need one.
    if (o.https_port_given && o.https_port >= 0) usage_error("--https-port needs --cert and --key");
    // Turns the default 0 into "no server"; otherwise main() would start an HTTPS server without a
    // certificate.
    o.https_port = -1;
  }
  // Comes after the HTTPS port has been settled, so --http-port off without --cert is caught here,
  // although no one asked for HTTPS to be off.
  if (o.http_port < 0 && o.https_port < 0) usage_error("no server left to run");
  // Both submit options are expressed as one fault on the share path. --submit-delay-ms 500 alone
  // gives the mode "none" with a delay of 500; together with --drop-submit the mode is "drop" and
  // the delay is kept.
  if (o.drop_submit || o.submit_delay_ms > 0) {
    testnode::Fault fault;
    fault.mode = o.drop_submit ? "drop" : "none";
    fault.delay_ms = o.submit_delay_ms;
    o.settings.faults["/submit_work"] = fault;
  }
  return o;
}

// Owns a server and the thread that runs it. The thread must be joined before the object goes
// away, since destroying a joinable std::thread ends the process, and the server has to outlive
// the thread that uses it.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::string url;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  init_crypto_library();
  Options options = parse_options(argc, argv);
  // Done before the first server thread starts and before a "listening" line is printed, so the
  // preparation is complete when a caller learns that the node is ready.
  testnode::prepare_stop_request();

  // The verifier is chosen once for the whole run; with --no-verify the node gets a function that
  // accepts shares instead of a checking one.
  testnode::ShareVerifier verifier =
      options.verify ? testnode::make_share_verifier() : testnode::accept_every_share;
  testnode::Node node(options.settings, verifier);
  // Applied before a server is started, so the first request already meets the state they set.
  // They run in command line order, and a later one can change what an earlier one did.
  for (const std::string& text : options.controls) {
    // The last argument switches exceptions off: malformed text comes back as a discarded value,
    // which the next line handles together with valid JSON that is not an object.
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) usage_error("--control needs a JSON object");
    try {
      node.control(request);
    } catch (const std::exception& e) {
      usage_error(std::string("--control: ") + e.what());
    }
  }

  std::vector<Listener> listeners;
  // Takes over a server, prepares it, binds it and starts its thread. A failure ends the program
  // with status 1, so the code after a call can count on a listening server.
  auto start = [&](std::unique_ptr<httplib::Server> server, const char* scheme, int port) {
    // Matters for HTTPS, where the constructor cannot return an error: a certificate or key that
    // does not load shows up here.
    if (!server->is_valid()) {
      std::fprintf(stderr, "velquor-testnode: cannot set up the %s server (certificate or key?)\n", scheme);
      std::exit(1);
    }
    // Enough handler threads for a miner's workers submitting at once while
    // slow answers hold others.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The limit for a request body, 1048576 bytes. The library refuses a larger one before the
    // node's handler gets it.
    server->set_payload_max_length(1 << 20);
    // The handlers are installed before the thread starts, so no request can arrive while they are
    // still being added.
    node.install(*server);
    // Only SO_REUSEADDR (a restarted node gets its port back from TIME_WAIT),
    // not the library's SO_REUSEPORT: with that, a second node could bind the
    // same port and the kernel would split a miner's requests between them.
    // On Windows SO_EXCLUSIVEADDRUSE keeps the port this node's alone.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
#ifdef _WIN32
      setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    const char* host = "127.0.0.1";
    // Cleared so that a value left by an earlier call is not reported as the reason when the bind
    // fails without setting errno.
    errno = 0;
    // Brings two library calls with different results to one form. bind_to_any_port returns the
    // port it picked or a negative number, while bind_to_port returns a bool, which becomes the
    // requested port or -1.
    const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      if (errno == EADDRINUSE) {
        std::fprintf(stderr,
                     "velquor-testnode: cannot listen on %s:%d: the port is in use (another velquor-testnode?); "
                     "stop that one or pick another port, or 0 for a free one\n",
                     host, port);
      } else {
        std::fprintf(stderr, "velquor-testnode: cannot listen on %s:%d: %s\n", host, port,
                     errno != 0 ? std::strerror(errno) : "bind failed");
      }
      // Exits without unwinding, which matters when HTTPS fails after HTTP has started: the
      // destructor of listeners would meet a joinable thread and call std::terminate.
      std::exit(1);
    }
    Listener l;
    // Uses the port actually bound, so a caller that asked for 0 can read the chosen one from the
    // output.
    l.url = std::string(scheme) + "://" + host + ":" + std::to_string(bound);
    l.server = std::move(server);
    // Points to the server itself on the heap, so it stays valid when l is moved into the vector
    // and when the vector grows. A reference to l would not.
    httplib::Server* raw = l.server.get();
    l.thread = std::thread([raw] { raw->listen_after_bind(); });
    listeners.push_back(std::move(l));
  };
  if (options.http_port >= 0) start(std::make_unique<httplib::Server>(), "http", options.http_port);
  if (options.https_port >= 0) {
    start(std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str()), "https",
          options.https_port);
  }
  // Printed after all servers have started, so a script that has read one of these lines does not
  // then see the other server fail to start.
  for (const Listener& l : listeners) std::printf("listening %s\n", l.url.c_str());
  // Needed because stdout is usually fully buffered when it is a pipe; a waiting parent process
  // would otherwise not see the lines while the node runs.
  std::fflush(stdout);

  // The main thread waits here for the rest of the run while the listener threads and their pools
  // serve requests.
  testnode::wait_for_stop_request();

  node.stop();
  // All servers are told to stop before the first join, so one does not go on taking requests
  // while another winds down.
  for (Listener& l : listeners) l.server->stop();
  // listen_after_bind returns once the server's thread pool has finished, so a handler still at
  // work delays this join. It must come before listeners is destroyed.
  for (Listener& l : listeners) l.thread.join();
  std::printf("stopped\n");
  return 0;
}
