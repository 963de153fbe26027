/*
 * Exercises HttpClient end to end against loopback servers started inside each test. A request is
 * built from a method, URL, headers and an optional body, sent through HttpClient::send and
 * awaited on a Runtime. Both the parsed response and what the server actually received are
 * checked. The ClearProxyEnv fixture unsets the proxy variables before each test, and only the
 * proxy test sets one again. The tests cover the three limit modes (WholeRequest, UntilHead and
 * None), error texts, one client serving several requests, a runtime kept free while awaiting, and
 * a request still in flight when its runtime is destroyed.
 */
#include "http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "runtime.h"
#include "support/gateway_test_support.h"
#include "support/loopback_http_server.h"

using namespace mossgrove;
using namespace std::chrono_literals;
using mossgrove::testing::http_response;
using mossgrove::testing::LoopbackHttpServer;
using mossgrove::testing::ReceivedRequest;
using Clock = std::chrono::steady_clock;
using Limit = HttpClientOptions::Limit;

namespace {

// Builds a client with the given limit mode and timeout, defaulting to a 2 s whole-request limit
// with proxies refused. A creation failure is thrown as runtime_error carrying the client's own
// text, so a test stops there instead of going on with no client.
HttpClient client(Limit limit = Limit::WholeRequest, std::chrono::milliseconds timeout = 2s,
                  bool no_proxy = true) {
  auto c = HttpClient::create({limit, timeout, no_proxy});
  if (!c) throw std::runtime_error(c.error());
  return std::move(c).value();
}

// One request through the real API, awaited on a runtime of its own.
Result<HttpResponse> send(const HttpClient& c, HttpRequest request) {
  // Each call creates and destroys its own two-worker runtime, so successive sends share no
  // runtime between them.
  Runtime rt(2);
  return rt.block_on(c.send(std::move(request)));
}

// A port with nothing listening on it.
uint16_t closed_port() {
  // Binds a server to obtain a port that is really free on loopback, then destroys it so nothing
  // listens there any more.
  auto server = std::make_unique<LoopbackHttpServer>([](const ReceivedRequest&) { return std::nullopt; });
  uint16_t port = server->port();
  server.reset();
  return port;
}

// Lower- and upper-case spellings of every proxy variable are cleared so that no inherited setting
// can affect the requests these tests make.
class ClearProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
};

using HttpClientTest = ClearProxyEnv;

}  // namespace

// A plain GET: checks the status, the combined status text and the body, then that the server saw
// exactly one request with target "/" and an empty body.
TEST_F(HttpClientTest, StatusCodeReasonAndBodyOfAGet) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return http_response(200, "OK", "hello"); });
  Runtime rt(2);
  auto r = rt.block_on(client().send({"GET", server.url("/"), {}, std::nullopt}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text(), "200 OK");
  EXPECT_EQ(r->body, "hello");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].body, "");
}

// status_text prefers the standard phrase for a known code over what the server sent. For example,
// 503 sent as "Busy" reads "503 Service Unavailable", while 599 has no standard phrase, so the
// server's "Odd Thing" is kept.
TEST_F(HttpClientTest, StatusTextUsesTheStandardPhraseElseTheServersOwn) {
  struct Case {
    int status;
    std::string sent_reason;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{503, "Busy", "503 Service Unavailable"},
                                         {404, "Nope", "404 Not Found"},
                                         {599, "Odd Thing", "599 Odd Thing"},
                                         {204, "No Content", "204 No Content"}}) {
    // The server is rebuilt on each iteration, so every case gets a fresh port and a handler that
    // answers with that case's status and reason.
    LoopbackHttpServer server([&](const ReceivedRequest&) { return http_response(c.status, c.sent_reason); });
    auto r = send(client(), {"GET", server.url("/x"), {}, std::nullopt});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text(), c.expected);
  }
}

TEST_F(HttpClientTest, SendsMethodHeadersInOrderAndTheExactBody) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return http_response(400, "Bad Request"); });
  std::string body = R"({"model":"m\"x","max_tokens":1})";
  HttpRequest req{"POST", server.url("/v1/messages"),
                  {{"x-api-key", "k-123"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                  body};
  // A 400 answer is still an ok result: a non-2xx status is a response, not a transport error.
  auto r = send(client(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 400);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, body);
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  // pos returns names.size() for an absent header. The ordering checks below only mean something
  // once the next assertion proves the first header arrived.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(pos("x-api-key"), static_cast<long>(names.size()));
  EXPECT_LT(pos("x-api-key"), pos("anthropic-version"));
  EXPECT_LT(pos("anthropic-version"), pos("content-type"));
  EXPECT_EQ(seen[0].header("x-api-key"), "k-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The client adds a content-length equal to the body's byte count even though the caller did not
  // list one.
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
  // Nothing the caller did not ask for.
  EXPECT_EQ(pos("Content-Type"), static_cast<long>(names.size()));
  EXPECT_FALSE(seen[0].header("expect"));
}

// A POST body without a caller-supplied content-type must be sent with no content-type at all,
// while the caller's own headers still arrive.
TEST_F(HttpClientTest, APostWithoutContentTypeGetsNoneAdded) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return http_response(200, "OK"); });
  auto r = send(client(), {"POST", server.url("/p"), {{"Authorization", "Bearer k"}}, std::string("{}")});
  ASSERT_TRUE(r.ok()) << r.error();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
}

// A 300 ms whole-request limit against a server that never answers. The elapsed time must be at
// least 250 ms, leaving slack for timer granularity, and under 3 s, showing that the limit ended
// the request rather than a hang or some other cut-off.
TEST_F(HttpClientTest, WholeRequestLimitEndsASilentServer) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return std::nullopt; });
  auto begin = Clock::now();
  auto r = send(client(Limit::WholeRequest, 300ms), {"GET", server.url("/"), {}, std::nullopt});
  auto took = Clock::now() - begin;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// UntilHead bounds only the wait for the status line and headers. Here the head arrives, so the
// result is ok with status 401 and an empty body, even though Content-Length promised 100 bytes.
TEST_F(HttpClientTest, HeadLimitAnswersOnceTheHeadArrivesEvenIfTheBodyNeverDoes) {
  // Promises 100 body bytes and sends none.
  LoopbackHttpServer server([](const ReceivedRequest&) {
    return std::optional<std::string>("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n");
  });
  auto r = send(client(Limit::UntilHead, 1s), {"GET", server.url("/"), {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  // The same answer under a whole-request limit waits for the body and fails.
  auto whole = send(client(Limit::WholeRequest, 500ms), {"GET", server.url("/"), {}, std::nullopt});
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().find("timed out"), std::string::npos) << whole.error();
}

// Even under UntilHead, the timeout still applies while no head has arrived at all.
TEST_F(HttpClientTest, HeadLimitStillEndsAServerThatSendsNothing) {
  LoopbackHttpServer server([](const ReceivedRequest&) { return std::nullopt; });
  auto r = send(client(Limit::UntilHead, 300ms), {"GET", server.url("/"), {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(HttpClientTest, ErrorsCarryTheClientsOwnText) {
  auto refused = send(client(), {"GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", {},
                                         std::nullopt});
  ASSERT_FALSE(refused.ok());
  // "onnect" matches the connection failure whether the text writes "Connect" or "connect".
  EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

  // An empty string, text with no scheme, an unsupported scheme and an unclosed IPv6 bracket must
  // each fail with non-empty text.
  for (const char* bad : {"", "not a url", "ftp://127.0.0.1/x", "http://[::1"}) {
    auto r = send(client(), {"GET", bad, {}, std::nullopt});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
}

TEST_F(HttpClientTest, ErrorTextsEndWithoutBlanks) {
  // A TLS handshake that the server cuts off: libcurl's text for it ends
  // with a blank ("… in connection to 127.0.0.1:PORT ").
  uint16_t port = 0;
  int listener = mossgrove::testing::listen_on_loopback(port);
  // Accepts one connection, reads until the peer sends nothing for 200 ms or ends the stream, then
  // closes, which ends the TLS handshake half-way.
  std::thread cut([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The whole client hello is read first: closing with unread bytes would
    // reset the connection instead of ending it.
    char hello[4096];
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && ::recv(c, hello, sizeof hello, 0) > 0) {
    }
    ::close(c);
  });
  auto cut_off = send(client(), {"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  cut.join();
  ::close(listener);
  auto refused = send(client(), {"GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", {},
                                         std::nullopt});
  // Both the cut-off handshake error and the refused-connection error must end in a character
  // other than space, tab, CR or LF.
  for (const auto* r : {&cut_off, &refused}) {
    ASSERT_FALSE(r->ok());
    ASSERT_FALSE(r->error().empty());
    EXPECT_EQ(std::string(" \t\r\n").find(r->error().back()), std::string::npos)
        << "[" << r->error() << "]";
  }
  // The cut-off error must still name the host and port, so only the trailing blanks are removed
  // from the text.
  EXPECT_NE(cut_off.error().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << cut_off.error();
}

TEST_F(HttpClientTest, OneClientServesManyRequests) {
  std::atomic<int> n{0};
  LoopbackHttpServer server([&](const ReceivedRequest&) {
    // n becomes 1 and 2 on the first two requests (503), then 3 and 4 (200). The expected sequence
    // therefore shows one client staying usable after error statuses.
    return ++n < 3 ? http_response(503, "Service Unavailable") : http_response(200, "OK");
  });
  auto c = client();
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = send(c, {"GET", server.url("/"), {}, std::nullopt});
    ASSERT_TRUE(r.ok()) << r.error();
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200, 200}));
}

TEST_F(HttpClientTest, ProxyVariablesAreHonouredUnlessTheClientRefusesProxies) {
  LoopbackHttpServer target([](const ReceivedRequest&) { return http_response(200, "OK", "direct"); });
  LoopbackHttpServer proxy([](const ReceivedRequest&) { return http_response(200, "OK", "via proxy"); });
  // url("") yields the proxy server's base address, which becomes the proxy for plain http.
  setenv("http_proxy", proxy.url("").c_str(), 1);
  std::string url = target.url("/probe");

  auto via = send(client(Limit::WholeRequest, 2s, /*no_proxy=*/false), {"GET", url, {}, std::nullopt});
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // The proxy received the full URL as the request target rather than a path, which is how a
  // request is addressed to a proxy.
  EXPECT_EQ(proxy.requests()[0].target, url);  // absolute form: a proxy request

  auto direct = send(client(Limit::WholeRequest, 2s, /*no_proxy=*/true), {"GET", url, {}, std::nullopt});
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  // The refusing client bypassed the variable: the proxy count stays at 1 and the target received
  // exactly one request directly.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(target.request_count(), 1u);
}

TEST_F(HttpClientTest, AwaitingARequestDoesNotBlockTheRuntime) {
  LoopbackHttpServer server([](const ReceivedRequest&) {
    // The answer is held back 400 ms, so the request stays in flight long enough for the ticker to
    // be measured.
    std::this_thread::sleep_for(400ms);
    return http_response(200, "OK");
  });
  Runtime rt(1);  // a single worker: a blocking send would stall the ticker
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](auto t, auto s) -> Task<void> {
    while (!*s) {
      ++*t;
      co_await sleep_for(20ms);
    }
  }(ticks, stop));
  auto r = rt.block_on(client().send({"GET", server.url("/"), {}, std::nullopt}));
  *stop = true;
  ASSERT_TRUE(r.ok()) << r.error();
  // At 20 ms per tick, 400 ms allows about 20 ticks. At least 8 are required, which only happens
  // if send suspends instead of occupying the single worker.
  EXPECT_GE(*ticks, 8);
}

TEST_F(HttpClientTest, AResponseCutOffInsideItsHeadIsAnError) {
  for (Limit limit : {Limit::UntilHead, Limit::WholeRequest, Limit::None}) {
    mossgrove::testing::OneConnectionServer server("HTTP/1.1 200 OK\r\n", /*hang_up=*/true);
    auto r = send(client(limit, 2s), {"GET", server.url(), {}, std::nullopt});
    // The streamed status is evaluated only if the assertion fails, that is, only when r holds a
    // response.
    ASSERT_FALSE(r.ok()) << static_cast<int>(limit) << ": " << r->status;
    EXPECT_FALSE(r.error().empty());
  }
}

namespace {

// Counts the entries in /proc/self/task, one per thread of this process on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// Limit::None leaves destruction of the runtime as the only thing that can end the request. The
// test waits for more than two threads beyond the starting count: the two workers plus at least
// one for the request.
TEST_F(HttpClientTest, ARequestInFlightEndsWithTheRuntimeThatAwaitsIt) {
  // Headers promised, never sent: without a time limit the request would wait for ever.
  mossgrove::testing::OneConnectionServer server("", /*hang_up=*/false);
  const std::size_t before = thread_count();
  auto rt = std::make_unique<Runtime>(2);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([](std::string url, std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
    auto c = client(Limit::None);
    HttpRequest request{"GET", url, {}, std::nullopt};  // g++ 12 mishandles temporaries inside a co_await
    *waiting = true;
    (void)co_await c.send(std::move(request));
    // Reaching this line would mean send completed, but the server never answers, so the coroutine
    // should be torn down while still suspended.
    ADD_FAILURE() << "the request was answered";
  }(server.url(), waiting));
  ASSERT_TRUE(mossgrove::testing::eventually([&] { return thread_count() > before + 2; }, 5s));
  std::this_thread::sleep_for(200ms);  // the request is under way
  // Destroying the runtime must close the connection to the server and bring the thread count back
  // to where it was before.
  rt.reset();
  // Its connection is closed and its thread is gone.
  EXPECT_TRUE(mossgrove::testing::eventually([&] { return server.client_hung_up(); }, 5s));
  EXPECT_TRUE(mossgrove::testing::eventually([&] { return thread_count() <= before; }, 5s))
      << thread_count() << " threads, " << before << " before";
}

TEST(HttpClientReason, CanonicalReasons) {
  EXPECT_EQ(canonical_reason(200), "OK");
  EXPECT_EQ(canonical_reason(429), "Too Many Requests");
  // Codes with no standard phrase yield an empty string, as 799 shows.
  EXPECT_EQ(canonical_reason(799), "");
}
