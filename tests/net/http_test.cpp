// The JSON transport against a real node over TLS on loopback, with trust
// anchors made for the test run.
#include "net/http.h"

#include "net/failure_reason.h"

#include "tests/support/certificates.h"
#include "tests/support/shared_node_test.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using nlohmann::json;
using test_support::TestNode;
using test_support::test_pki;

namespace {

// Drives http_get_json and http_post_json against the node and checks either the parsed JSON or
// the exact error. Transport and status failures are runtime_errors with a fixed text, an
// unreadable answer is a json::parse_error, and a body that cannot be serialized is a
// json::type_error. Most tests first use fault to choose the answer for a path, while "/echo"
// reports the request it received. The trust anchors are shared by the whole process, so the test
// that swaps them must put them back. Expected curl messages come from curl_easy_strerror, so they
// follow the wording of the linked libcurl.
std::string failed(CURLcode code) { return std::string("HTTP request failed: ") + curl_easy_strerror(code); }

// The message of the runtime_error that f throws (fails the test otherwise).
template <typename F>
std::string runtime_error_text(F&& f) {
  try {
    f();
  } catch (const json::exception& e) {
    // The JSON library's exceptions derive from std::exception and not from std::runtime_error, so
    // without this handler one would pass straight through the helper.
    ADD_FAILURE() << "JSON library error instead of a transport error: " << e.what();
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Reached only when f returned normally.
  ADD_FAILURE() << "no exception";
  return {};
}

class HttpTest : public test_support::SharedNodeTest<HttpTest> {
 protected:
  // Static, so the lambdas without captures in the tests can call it.
  static std::string url(const std::string& path) { return node_->https_url() + path; }
  // The setting is either a bare name such as "drop" or an object with a "mode" and its
  // parameters.
  static void fault(const std::string& path, const json& setting) {
    node_->control({{"faults", {{path, setting}}}});
  }
};

TEST_F(HttpTest, GetReturnsTheParsedAnswer) {
  const json work = http_get_json(url("/work"), 5);
  ASSERT_TRUE(work.is_object());
  EXPECT_EQ(work.at("available"), true);
  EXPECT_EQ(work.at("index"), 1);
}

TEST_F(HttpTest, GetSendsNoBodyAndNoUserAgent) {
  const json echo = http_get_json(url("/echo"), 5);
  EXPECT_EQ(echo.at("method"), "GET");
  EXPECT_EQ(echo.at("body"), "");
  EXPECT_FALSE(echo.at("headers").contains("User-Agent"));
}

TEST_F(HttpTest, PostSendsTheCompactTextAsJsonWithItsLength) {
  const json body = {{"nonce", 18446744073709551615ull},
                     {"miner_address", "VEL00112233445566778899aabbccddeeff00112233"},
                     {"signature", "c2ln"},
                     {"text", "caf\xc3\xa9 \"quoted\""}};
  // The library keeps object keys sorted, so miner_address comes before nonce although the body
  // lists nonce first. The nonce is the largest 64-bit value and must stay an integer, and the
  // accented letter is sent as raw UTF-8, not as an escape.
  const std::string compact =
      "{\"miner_address\":\"VEL00112233445566778899aabbccddeeff00112233\","
      "\"nonce\":18446744073709551615,\"signature\":\"c2ln\",\"text\":\"caf\xc3\xa9 \\\"quoted\\\"\"}";
  const json echo = http_post_json(url("/echo"), body, 5);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("body"), compact);
  EXPECT_EQ(echo.at("content_type"), "application/json");
  EXPECT_EQ(echo.at("content_length"), std::to_string(compact.size()));
  // The length is known up front, so the body is not sent in chunks.
  EXPECT_EQ(echo.at("transfer_encoding"), "");
  EXPECT_FALSE(echo.at("headers").contains("User-Agent"));
}

TEST_F(HttpTest, PostOfInvalidUtf8FailsBeforeSending) {
  // The byte 0xff never occurs in UTF-8. Serializing the body throws type_error, while an
  // unreadable answer would have given parse_error.
  const json body = {{"text", "\xff\xfe"}};
  EXPECT_THROW(http_post_json(url("/echo"), body, 5), json::type_error);
}

TEST_F(HttpTest, AnswersThatAreNotJsonRaiseTheParseError) {
  // Besides empty and plainly wrong text, the parser must refuse a complete value followed by more
  // text, and a comment inside an object.
  for (const json& setting : {json("no_content"), json("empty"), json{{"mode", "body"}, {"body", "not json"}},
                           json{{"mode", "body"}, {"body", "{\"a\":1} trailing"}},
                           json{{"mode", "body"}, {"body", "{\"a\":1 /* comment */}"}},
                           json("invalid_utf8")}) {
    SCOPED_TRACE(setting.dump());
    fault("/work", setting);
    EXPECT_THROW(http_get_json(url("/work"), 5), json::parse_error);
  }
}

TEST_F(HttpTest, StatusesOutside2xxFailWithTheBody) {
  struct Case {
    json setting;
    std::string text;
  };
  // The redirect cases expect the text of the redirect itself, so following the location would
  // show up as a different result. Status 300 is the first value past the accepted range, and an
  // empty body leaves nothing after the colon.
  const Case cases[] = {
      {{{"mode", "redirect"}, {"status", 301}, {"location", "/status"}, {"body", "{\"moved\":1}"}},
       "HTTP status 301: {\"moved\":1}"},
      {{{"mode", "redirect"}, {"status", 302}, {"location", "/work"}, {"body", "{\"moved\":2}"}},
       "HTTP status 302: {\"moved\":2}"},
      {{{"mode", "status"}, {"status", 404}, {"body", "{\"error\":\"no such thing\"}"}},
       "HTTP status 404: {\"error\":\"no such thing\"}"},
      {{{"mode", "status"}, {"status", 503}, {"body", ""}}, "HTTP status 503: "},
      {{{"mode", "status"}, {"status", 300}, {"body", "{}"}}, "HTTP status 300: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    fault("/work", c.setting);
    EXPECT_EQ(runtime_error_text([] { http_get_json(url("/work"), 5); }), c.text);
  }
  // 2xx other than 200 is success.
  fault("/work", {{"mode", "status"}, {"status", 299}, {"body", "{\"ok\":true}"}});
  EXPECT_EQ(http_get_json(url("/work"), 5), (json{{"ok", true}}));
}

TEST_F(HttpTest, AnswerCapIsExactly8MiB) {
  // The cap is inclusive: an answer of exactly this size is parsed, and one more byte fails.
  fault("/work", {{"mode", "size"}, {"bytes", HTTP_MAX_ANSWER_BYTES}});
  const json at_cap = http_get_json(url("/work"), 5);
  EXPECT_EQ(at_cap.dump().size(), HTTP_MAX_ANSWER_BYTES);  // the node's text is already compact
  EXPECT_EQ(at_cap.at("available"), true);

  fault("/work", {{"mode", "size"}, {"bytes", HTTP_MAX_ANSWER_BYTES + 1}});
  // libcurl reports this code when the write callback does not accept the data it is handed, so
  // the transfer is stopped while the answer is still arriving.
  EXPECT_EQ(runtime_error_text([] { http_get_json(url("/work"), 5); }), failed(CURLE_WRITE_ERROR));
}

TEST_F(HttpTest, UnreachablePortFails) {
  // A port that was free a moment ago and has nobody listening.
  const std::string dead = test_support::closed_port_url("https");
  EXPECT_EQ(runtime_error_text([&] { http_get_json(dead + "/work", 5); }), failed(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(runtime_error_text([&] { http_post_json(dead + "/submit_work", json::object(), 5); }),
            failed(CURLE_COULDNT_CONNECT));
}

TEST_F(HttpTest, SlowAnswersFailAtTheTimeLimit) {
  // The slow answer comes after 3000 ms, so the 2900 ms bound below proves that the request did
  // not wait for it. The drip keeps sending every 100 ms, so a limit on idle time would not end
  // it; only a limit on the whole request does.
  for (const json& setting : {json{{"mode", "slow"}, {"delay_ms", 3000}},
                           json{{"mode", "drip"}, {"interval_ms", 100}}}) {
    SCOPED_TRACE(setting.dump());
    fault("/work", setting);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime_error_text([] { http_get_json(url("/work"), 1); }), failed(CURLE_OPERATION_TIMEDOUT));
    // Bounded by the limit, not by the node.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  }
}

TEST_F(HttpTest, CertificateFromAnUntrustedCaFailsTheHandshake) {
  // A second node with its own certificate, so the shared node keeps the trusted one.
  TestNode rogue({}, &test_pki().untrusted_server());
  EXPECT_EQ(runtime_error_text([&] { http_get_json(rogue.https_url() + "/work", 5); }),
            failed(CURLE_PEER_FAILED_VERIFICATION));
  // The handshake fails before any HTTP request is sent, so the node has served nothing.
  EXPECT_EQ(rogue.stats().at("work_served"), 0);
}

// A test program trusts the bundle it installed and nothing else: exactly the
// file that VELQUOR_TEST_CA_FILE names (the run's throwaway CA), not the
// embedded public roots, and the installed source is what a request gets.
TEST_F(HttpTest, TestProgramsTrustExactlyTheirOwnBundle) {
  const char* path = std::getenv("VELQUOR_TEST_CA_FILE");
  // Must stop the test here, because the next line would build a string from a null pointer.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path, test_pki().trusted_ca_file());
  std::ifstream in(path, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // An unreadable file gives an empty string, which would equal an empty set of anchors in the
  // next check.
  ASSERT_NE(file.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(std::string(trust_anchors()), file);

  // Whatever is installed is what the next request is checked against: with
  // no anchors the trusted node fails too (libcurl finds no usable CA), and
  // with the same PEM text back it works again.
  static std::string saved;
  // Filled before the source is installed, because the source returns a view into this string. It
  // is static so that the view stays valid for requests made after this test has ended.
  saved = file;
  // Without a source the anchors are empty; there is no fallback to the embedded roots.
  set_trust_anchors(nullptr);
  EXPECT_EQ(trust_anchors(), "");
  EXPECT_EQ(runtime_error_text([] { http_get_json(url("/work"), 5); }), failed(CURLE_SSL_CACERT_BADFILE));
  // Also restores the setting for later tests in this process, whose TLS requests would otherwise
  // fail.
  set_trust_anchors([] { return std::string_view(saved); });
  EXPECT_EQ(http_get_json(url("/work"), 5).at("available"), true);
}

// Added roots add to the source's, never replace them: one session reaches
// both the node of the installed CA and the node of the added one, and the
// session's anchors are its own (the one-shot calls still refuse the node
// of the added CA). Nothing else of the check changes.
TEST_F(HttpTest, AddedRootsTrustTheirNodesBesideTheBuiltInOnes) {
  TestNode rogue({}, &test_pki().untrusted_server());
  std::ifstream in(test_pki().dir() + "/rogue-ca.pem", std::ios::binary);
  const std::string rogue_ca{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_NE(rogue_ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  HttpSession session(TrustAnchors(trust_anchors_source()).with_added_roots(rogue_ca));
  EXPECT_EQ(session.get_json(rogue.https_url() + "/work", 5).at("available"), true);
  EXPECT_EQ(session.get_json(url("/work"), 5).at("available"), true);
  EXPECT_EQ(runtime_error_text([&] { http_get_json(rogue.https_url() + "/work", 5); }),
            failed(CURLE_PEER_FAILED_VERIFICATION));

  // The added roots alone trust their node and no other.
  HttpSession alone(TrustAnchors().with_added_roots(rogue_ca));
  EXPECT_EQ(alone.get_json(rogue.https_url() + "/work", 5).at("available"), true);
  EXPECT_EQ(runtime_error_text([&] { alone.get_json(url("/work"), 5); }), failed(CURLE_PEER_FAILED_VERIFICATION));
  // The host name is still checked: the certificate names 127.0.0.1, not localhost.
  std::string by_name = rogue.https_url();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(runtime_error_text([&] { alone.get_json(by_name + "/work", 5); }), failed(CURLE_PEER_FAILED_VERIFICATION));
}

// The plain words a user is shown for a failed request, each from the real
// failure it names.
TEST_F(HttpTest, FailuresAreToldInPlainWords) {
  auto reason_of = [](auto&& request) {
    try {
      request();
    } catch (const std::exception& e) {
      return failure_reason(e);
    }
    return std::string("no failure");
  };
  const std::string dead = test_support::closed_port_url("https");
  EXPECT_EQ(reason_of([&] { http_get_json(dead + "/work", 5); }), "connection refused");

  TestNode rogue({}, &test_pki().untrusted_server());
  EXPECT_EQ(reason_of([&] { http_get_json(rogue.https_url() + "/work", 5); }), "certificate check failed");
  EXPECT_EQ(reason_of([] { http_get_json("nosuch://127.0.0.1:1/work", 5); }), "not a usable node URL");

  // Whether the node can have processed the request decides whether a share
  // may be sent again: only a failure before any answer, or a proxy's or
  // busy node's 502, 503 or 504, shows that it did not.
  auto unprocessed = [](auto&& request) {
    try {
      request();
    } catch (const std::exception& e) {
      return failed_unprocessed(e);
    }
    return false;
  };
  // A port of its own, just found free: another test may have bound the
  // first one since.
  const std::string dead_again = test_support::closed_port_url("https");
  EXPECT_TRUE(unprocessed([&] { http_get_json(dead_again + "/work", 5); }));
  EXPECT_FALSE(unprocessed([&] { http_get_json(rogue.https_url() + "/work", 5); }));

  struct Case {
    json fault;
    std::string reason;
    bool unprocessed;
    long timeout = 5;
  } cases[] = {
      {{{"mode", "status"}, {"status", 404}, {"body", R"({"available":true})"}}, "HTTP status 404", false},
      {{{"mode", "status"}, {"status", 500}}, "HTTP status 500", false},
      {{{"mode", "status"}, {"status", 502}}, "HTTP status 502", true},
      {{{"mode", "status"}, {"status", 503}}, "HTTP status 503", true},
      {{{"mode", "status"}, {"status", 504}}, "HTTP status 504", true},
      {{{"mode", "body"}, {"body", "<html>502 Bad Gateway</html>"}}, "answer not understood", false},
      {{{"mode", "size"}, {"bytes", HTTP_MAX_ANSWER_BYTES + 1}}, "answer too large", false},
      {{{"mode", "slow"}, {"delay_ms", 3000}}, "timed out", true, 1},
      {json("drop"), "connection lost", true},
      {json("endless"), "answer too large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    fault("/work", c.fault);
    EXPECT_EQ(reason_of([&] { http_get_json(url("/work"), c.timeout); }), c.reason);
    EXPECT_EQ(unprocessed([&] { http_get_json(url("/work"), c.timeout); }), c.unprocessed);
  }
  // Read, but not what a node answers.
  EXPECT_EQ(reason_of([] { json::array().at("tip_hash"); }), "answer not understood");
  EXPECT_EQ(reason_of([] { std::stoll("x"); }), "answer not understood");
}

// One session, one kept handle: each request has exactly its own method,
// body and headers, whatever the one before it had.
TEST_F(HttpTest, ASessionMixesGetAndPostOnItsKeptHandle) {
  HttpSession session(trust_anchors_source());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    json echo = session.get_json(url("/echo"), 5);
    EXPECT_EQ(echo.at("method"), "GET");
    EXPECT_EQ(echo.at("body"), "");
    EXPECT_EQ(echo.at("content_type"), "");
    echo = session.post_json(url("/echo"), {{"round", round}}, 5);
    EXPECT_EQ(echo.at("method"), "POST");
    EXPECT_EQ(echo.at("body"), "{\"round\":" + std::to_string(round) + "}");
    EXPECT_EQ(echo.at("content_type"), "application/json");
  }
  // A failure leaves the session usable.
  EXPECT_THROW(session.get_json(test_support::closed_port_url("https") + "/work", 5), HttpError);
  EXPECT_EQ(session.get_json(url("/work"), 5).at("available"), true);
}

// A session's transfer ends early once its abort flag is set.
TEST_F(HttpTest, ASessionStopsWhenItsAbortFlagIsSet) {
  HttpSession session(trust_anchors_source());
  std::atomic<bool> abort{false};
  session.set_abort_flag(&abort);
  fault("/work", {{"mode", "slow"}, {"delay_ms", 4000}});
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort = true;
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(session.get_json(url("/work"), 5), HttpError);
  const auto took = std::chrono::steady_clock::now() - before;
  setter.join();
  EXPECT_LT(took, std::chrono::seconds(3)) << "not held to the 4 s answer";
}

TEST_F(HttpTest, PlainHttpNodesWork) {
  EXPECT_EQ(http_get_json(node_->http_url() + "/work", 5).at("available"), true);
}

TEST_F(HttpTest, ConcurrentRequestsShareNothing) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 4; ++i) {
        // Each request carries its own pair of numbers, so a body or answer mixed up between
        // threads would not match on the next line and would not be counted.
        const json echo = http_post_json(url("/echo"), {{"thread", t}, {"i", i}}, 5);
        if (json::parse(echo.at("body").get<std::string>()) == json{{"thread", t}, {"i", i}}) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads with four requests each give 24. The count is read after all the joins, so no
  // request is still running.
  EXPECT_EQ(ok.load(), 24);
}

}  // namespace
