// The provider key check against servers started here: plain HTTP on
// loopback, and HTTPS with a certificate authority made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "health_checker.h"
#include "runtime.h"
#include "support/loopback_http_server.h"

namespace mossgrove {
namespace {

using nlohmann::json;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using namespace std::chrono_literals;

// Prefix that every network-level failure message starts with. The tests check it with
// rfind(prefix, 0) == 0, which matches only at position 0, so a message that merely contains the
// prefix elsewhere does not pass.
constexpr const char* kNetworkFailure = "网络连接失败: ";

// Each test gets a fresh two-thread Runtime and a process with no proxy variables set. Tests that
// need a proxy set one again through ScopedEnv after SetUp has run.
class VerifyApiKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback servers must be reached directly, whatever the machine's proxy.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(name);
  }

  // Blocks on one verify_api_key coroutine until it ends on the fixture's runtime. The 10s default
  // is far above a loopback round trip, so only tests that pass a short limit exercise the
  // timeout.
  Result<bool> check(KeyCheck c, const ProviderEndpoints& endpoints, std::chrono::milliseconds limit = 10s) {
    return runtime.block_on(verify_api_key(std::move(c), endpoints, limit));
  }

  // Every named provider pointed at `origin`.
  static ProviderEndpoints all_at(const std::string& origin) {
    // All four fields get the same origin, so a test need not know which field a given provider
    // reads.
    return ProviderEndpoints{origin, origin, origin, origin};
  }

  // Replies to every request with `status` and a fixed JSON body, so a verdict can depend only on
  // the status code.
  static LoopbackHttpServer server_answering(int status) {
    return LoopbackHttpServer([status](const ReceivedRequest&) -> std::optional<std::string> {
      return testing::http_response(status, "Whatever", "{\"error\":\"ignored\"}");
    });
  }

  // Two worker threads. StalledChecksDelayNeitherHealthProbesNorEachOther starts twelve stalled
  // checks on them, so waiting checks must not hold these threads.
  Runtime runtime{2};
};

// No trailing slash: callers append path prefixes such as "/v1" or "/ok" directly.
std::string origin_of(const LoopbackHttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers that the probe itself set, in the order sent (without the
// client's own Host, Accept and Content-Length).
Headers probe_headers(const ReceivedRequest& r) {
  // The filter keeps the received order, so comparing against an expected Headers list also checks
  // the order the probe set them. Names compare case-sensitively, so a lowercase "host" would be
  // kept.
  Headers out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "Accept" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

TEST_F(VerifyApiKey, TheKeyCheckLimitIsFifteenSeconds) { EXPECT_EQ(kKeyCheckLimit, 15s); }

TEST_F(VerifyApiKey, NamedProbesSendTheirExactRequests) {
  LoopbackHttpServer server = server_answering(200);
  // The key holds '+', '/', '=' and '_'. The google case expects it appended unchanged after
  // "?key=", so the probe must not percent-encode it.
  const std::string key = "sk-test_Key-0+/=";
  const std::string messages_body =
      R"({"model":"claude-sonnet-4-20250514","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  const std::string gemini_body = R"({"contents":[{"parts":[{"text":"hi"}]}]})";
  // The bodies are compared byte for byte, so the lengths pin the literals themselves against
  // accidental edits.
  ASSERT_EQ(messages_body.size(), 95u);
  ASSERT_EQ(gemini_body.size(), 40u);

  struct Expect {
    const char* provider;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
  };
  // One entry per named provider: the method, the target (path plus query), the probe's own
  // headers in order, and the exact body. GET probes carry an empty body.
  const std::vector<Expect> cases = {
      {"anthropic",
       "POST",
       "/v1/messages",
       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
       messages_body},
      {"openai", "GET", "/v1/models", {{"Authorization", "Bearer " + key}}, ""},
      {"google",
       "POST",
       "/v1beta/models/gemini-pro:generateContent?key=" + key,
       {{"content-type", "application/json"}},
       gemini_body},
      {"moonshot", "GET", "/v1/models", {{"Authorization", "Bearer " + key}}, ""},
  };
  for (const auto& c : cases) {
    // The custom-only arguments change nothing for a named provider.
    for (bool with_custom_args : {false, true}) {
      // Fields in order: provider, key, base_url, api_type, model_id.
      KeyCheck k{c.provider, key, {}, {}, {}};
      if (with_custom_args) {
        // Points away from the test server. If a named probe used it, the server's request count
        // would not grow by one and the check below would fail.
        k.base_url = "http://127.0.0.1:1/elsewhere";
        k.api_type = "anthropic-compatible";
        k.model_id = "other";
      }
      // Comparing with before + 1 shows each check sends exactly one request, with no retry.
      std::size_t before = server.request_count();
      auto result = check(k, all_at(origin_of(server)));
      ASSERT_TRUE(result.ok()) << c.provider << ": " << result.error();
      EXPECT_TRUE(*result) << c.provider;
      auto requests = server.requests();
      ASSERT_EQ(requests.size(), before + 1) << c.provider;
      const ReceivedRequest& r = requests.back();
      EXPECT_EQ(r.method, c.method) << c.provider;
      EXPECT_EQ(r.target, c.target) << c.provider;
      EXPECT_EQ(probe_headers(r), c.headers) << c.provider;
      EXPECT_EQ(r.body, c.body) << c.provider;
    }
  }
}

// Only 200 is accepted everywhere. anthropic, google and custom also accept 400, while 201, 302,
// 401, 403, 429 and 500 are rejected. So acceptance is a set of exact codes per probe, not a 2xx
// range.
TEST_F(VerifyApiKey, StatusCodesAreJudgedPerProbe) {
  struct Case {
    const char* provider;
    int status;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"anthropic", 200, true},  {"anthropic", 400, true},  {"anthropic", 401, false},
      {"anthropic", 429, false}, {"anthropic", 201, false}, {"anthropic", 500, false},
      {"openai", 200, true},     {"openai", 400, false},    {"openai", 401, false},
      {"google", 200, true},     {"google", 400, true},     {"google", 403, false},
      {"moonshot", 200, true},   {"moonshot", 400, false},  {"custom", 200, true},
      {"custom", 400, true},     {"custom", 401, false},    {"custom", 429, false},
      {"custom", 201, false},    {"custom", 302, false},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so request_count() == 1 counts this case's request alone.
    LoopbackHttpServer server = server_answering(c.status);
    // base_url matters only for custom; the named providers take the same origin from the
    // endpoints.
    KeyCheck k{c.provider, "key", origin_of(server), {}, {}};
    auto result = check(k, all_at(origin_of(server)));
    ASSERT_TRUE(result.ok()) << c.provider << " " << c.status << ": " << result.error();
    EXPECT_EQ(*result, c.accepted) << c.provider << " answered " << c.status;
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(VerifyApiKey, CustomFormRequests) {
  // The custom probe accepts 400 (see the table above), so every case below must come back true.
  LoopbackHttpServer server = server_answering(400);
  // The base keeps its "/v1" path and the probe appends its endpoint to it, giving for example
  // "/v1/chat/completions".
  const std::string base = origin_of(server) + "/v1";
  struct Case {
    std::optional<std::string> base_url;
    std::optional<std::string> api_type;
    std::optional<std::string> model_id;
    std::string target;
    Headers headers;
    std::string model;
  };
  const Headers bearer = {{"Authorization", "Bearer k"}, {"content-type", "application/json"}};
  const Headers messages = {
      {"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  // Row by row: trailing slashes collapse into one separator. api_type matches case-sensitively,
  // so "Anthropic-Compatible" falls back to the bearer form. An absent model id becomes "test",
  // but an empty one stays empty. Control and non-ASCII characters pass through as JSON escapes.
  const std::vector<Case> cases = {
      {base + "///", {}, {}, "/v1/chat/completions", bearer, "test"},
      {base, "openai-compatible", "gpt-x", "/v1/chat/completions", bearer, "gpt-x"},
      {base + "/", "anthropic-compatible", "claude-x", "/v1/messages", messages, "claude-x"},
      {base, "Anthropic-Compatible", {}, "/v1/chat/completions", bearer, "test"},
      {base, "", "", "/v1/chat/completions", bearer, ""},
      {base, {}, "we\"ird\\model\n\x01 名字", "/v1/chat/completions", bearer, "we\"ird\\model\n\x01 名字"},
  };
  for (const auto& c : cases) {
    KeyCheck k{"custom", "k", c.base_url, c.api_type, c.model_id};
    // Empty endpoints: the custom form reads only the KeyCheck's own base_url.
    auto result = check(k, ProviderEndpoints{});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
    // Checks run one after another, so the last recorded request belongs to this case.
    const ReceivedRequest r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(probe_headers(r), c.headers);
    // The body is the messages probe with the model id as a valid JSON string.
    const std::string expected_body = R"({"model":)" + json(c.model).dump() +
                                      R"(,"max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
    EXPECT_EQ(r.body, expected_body);
    // Parsing back shows the escaped model id round-trips to the original string.
    json parsed = json::parse(r.body);
    EXPECT_EQ(parsed["model"], c.model);
  }
}

TEST_F(VerifyApiKey, RefusedArgumentsAndUnknownProviders) {
  // Provider names match exactly: case, leading or trailing spaces and the empty name all count as
  // unknown, and the name appears verbatim in the error.
  for (const char* provider : {"deepseek", "OpenAI", " openai", "openai ", "Anthropic", "", "CUSTOM"}) {
    auto result = check(KeyCheck{provider, "k", "http://127.0.0.1:1", {}, {}}, ProviderEndpoints{});
    ASSERT_FALSE(result.ok()) << provider;
    EXPECT_EQ(result.error(), std::string("unknown provider: ") + provider);
  }
  // An absent base URL is an argument error with its own text and no network prefix. An empty
  // string (below) instead fails as a network failure.
  auto no_base =
      check(KeyCheck{"custom", "k", std::nullopt, "anthropic-compatible", "m"}, ProviderEndpoints{});
  ASSERT_FALSE(no_base.ok());
  EXPECT_EQ(no_base.error(), "Custom provider requires a base URL");
}

TEST_F(VerifyApiKey, RequestsThatGetNoResponseFailWithTheNetworkText) {
  // A server that never replies, so only the time limit ends the check.
  LoopbackHttpServer silent(
      [](const ReceivedRequest&) -> std::optional<std::string> { return std::nullopt; });
  auto started = std::chrono::steady_clock::now();
  // took lies between 400ms and 5s, which shows the given 400ms limit ends the wait, not a longer
  // default.
  auto timed_out = check(KeyCheck{"custom", "k", origin_of(silent), {}, {}}, ProviderEndpoints{}, 400ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().rfind(kNetworkFailure, 0), 0u) << timed_out.error();
  // The message carries some detail after the prefix.
  EXPECT_GT(timed_out.error().size(), std::string(kNetworkFailure).size());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  // One request only: the timeout is not followed by a retry.
  EXPECT_EQ(silent.request_count(), 1u);

  // A slow body does not count against the limit once the head is in.
  LoopbackHttpServer head_only([](const ReceivedRequest&) -> std::optional<std::string> {
    // Content-Length promises 1000000 bytes but only 7 arrive. The check still returns true within
    // 400ms, so the verdict comes from the head alone.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
  });
  auto head = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin_of(head_only)), 400ms);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_TRUE(*head);

  // Nothing listening, an empty base URL, and a key that cannot be a header value.
  std::string closed_origin;
  {
    // Destroyed at the end of this scope, leaving an origin where nothing listens any more.
    LoopbackHttpServer gone = server_answering(200);
    closed_origin = origin_of(gone);
  }
  LoopbackHttpServer server = server_answering(200);
  // A closed port, an empty URL, an unparseable URL, and a key holding CR LF: each must fail with
  // the network prefix rather than a verdict.
  const std::vector<KeyCheck> failing = {
      KeyCheck{"custom", "k", closed_origin, {}, {}},
      KeyCheck{"custom", "k", "", {}, {}},
      KeyCheck{"custom", "k", "not a url", {}, {}},
      KeyCheck{"custom", "k\r\nX-Injected: 1", origin_of(server), {}, {}},
  };
  for (const auto& k : failing) {
    auto result = check(k, ProviderEndpoints{});
    ASSERT_FALSE(result.ok()) << k.base_url.value_or("") << " " << k.api_key;
    EXPECT_EQ(result.error().rfind(kNetworkFailure, 0), 0u) << result.error();
  }
  // Whatever reached the server, the CR LF in the key never became a separate header line.
  for (const auto& r : server.requests())
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "X-Injected");

  // A status line and then nothing: the answer was cut off, not given.
  testing::OneConnectionServer cut_off("HTTP/1.1 200 OK\r\n", /*hang_up=*/true);
  // Drops the last character of url() before it is used as the origin.
  auto cut = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(cut_off.url().substr(0, cut_off.url().size() - 1)));
  // The message streams only when the assertion fails, which is exactly when cut is ok, so *cut is
  // valid there.
  ASSERT_FALSE(cut.ok()) << *cut;
  EXPECT_EQ(cut.error().rfind(kNetworkFailure, 0), 0u) << cut.error();
}

// Twelve checks with a 2s limit stall at once. If they queued behind a few threads they would need
// many multiples of 2s; finishing under 3s shows they overlap, and the health probe answers
// meanwhile.
TEST_F(VerifyApiKey, StalledChecksDelayNeitherHealthProbesNorEachOther) {
  LoopbackHttpServer silent(
      [](const ReceivedRequest&) -> std::optional<std::string> { return std::nullopt; });
  LoopbackHttpServer gateway = server_answering(200);
  // More stalled checks than a pool of a few threads could run at once.
  constexpr int kChecks = 12;
  constexpr auto kLimit = 2s;
  const auto started = std::chrono::steady_clock::now();
  // Shared ownership keeps the counter alive for every coroutine frame, however long each runs.
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<std::optional<Result<bool>>>> checks;
  for (int i = 0; i < kChecks; ++i) {
    auto one = [](std::string origin, std::chrono::milliseconds limit,
                  std::shared_ptr<std::atomic<int>> count) -> Task<std::optional<Result<bool>>> {
      // Named first: g++ 12 destroys a temporary in a co_await expression twice.
      KeyCheck check{"custom", "k", origin, {}, {}};
      ProviderEndpoints none;
      auto result = co_await verify_api_key(std::move(check), std::move(none), limit);
      // Incremented only after verify_api_key returns, so the count shows how many checks have
      // finished.
      ++*count;
      co_return result;
    };
    // use_future turns each spawned coroutine into a std::future that the test blocks on below.
    checks.push_back(asio::co_spawn(runtime.executor(), one(origin_of(silent), kLimit, finished), asio::use_future));
  }
  // Waits until all twelve requests have arrived, or half the limit (1s) has passed, so the health
  // check runs while the checks are in flight.
  while (silent.request_count() < static_cast<std::size_t>(kChecks) &&
         std::chrono::steady_clock::now() - started < kLimit / 2)
    std::this_thread::sleep_for(10ms);

  // The health check answers while every key check still waits for its server.
  bool healthy = runtime.block_on(wait_until_healthy(gateway.port(), 10s));
  EXPECT_TRUE(healthy);
  // Zero finished shows the health check answered before any key check returned.
  EXPECT_EQ(*finished, 0);

  // Each check's limit ran from its own start: none waited in a queue first.
  for (auto& check : checks) {
    // get() blocks until that coroutine ends. The optional must be engaged and hold an error,
    // since the server never replied.
    auto result = check.get();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().rfind(kNetworkFailure, 0), 0u) << result->error();
  }
  // The bound is 3s, against 2s per check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + kLimit / 2);
  EXPECT_EQ(silent.request_count(), static_cast<std::size_t>(kChecks));
}

// --- HTTPS with a certificate authority created for this test.

int run(const std::string& command) { return std::system(command.c_str()); }

// Sets an environment variable (or removes it, for nullopt) for one scope.
class ScopedEnv {
 public:
  // Saves the previous value before changing it, so the destructor can restore it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // An unset old_ means the variable did not exist, so it is removed again rather than set to
  // empty.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // Copying is deleted so exactly one object restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so `name` must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A test authority (ca.pem) and a certificate for 127.0.0.1 signed by it, and
// under www/ok and www/denied the answers "GET /v1/models" gets from TlsServer.
class TestAuthority {
 public:
  TestAuthority() {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/mossgrove-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ok_ = run("cd '" + dir_.string() +
              "' && "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
              "-out ca.pem -days 2 -subj /CN=mossgrove-test-ca >/dev/null 2>&1 && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
              "-out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
              "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
              "-days 2 -extfile server.ext >/dev/null 2>&1") == 0;
    // s_server -HTTP sends file bytes unchanged, so each file is a whole HTTP response. For
    // example, origin "/ok" plus "/v1/models" reads www/ok/v1/models. Content-Length 2 matches
    // "{}".
    for (auto [folder, head] : {std::pair{"ok", "200 OK"}, std::pair{"denied", "401 Unauthorized"}}) {
      std::filesystem::create_directories(www() / folder / "v1");
      std::ofstream(www() / folder / "v1" / "models")
          << "HTTP/1.0 " << head << "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    }
  }
  ~TestAuthority() { std::filesystem::remove_all(dir_); }

  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path www() const { return dir_ / "www"; }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

class TlsServer {
 public:
  // Answers "GET /path" over TLS on a free loopback port with the bytes of the
  // file `root`/path, a whole HTTP response.
  TlsServer(const std::filesystem::path& dir, const std::filesystem::path& root) {
    std::filesystem::path out = dir / "s_server.out";
    // Taken before fork. If the parent died before prctl ran, no death signal would come, so the
    // child checks getppid() and exits.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Gone with the test, also when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (chdir(root.c_str()) != 0) _exit(127);
      // stdout goes to a file so the parent can read the ACCEPT line from it.
      if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      // -accept 0 lets the system pick a free port, which is then reported in the ACCEPT line.
      execlp("openssl", "openssl", "s_server", "-accept", "0", "-cert", (dir / "server.pem").c_str(), "-key",
             (dir / "server.key").c_str(), "-HTTP", nullptr);
      _exit(127);
    }
    // s_server prints "ACCEPT <addr>:<port>" once it listens.
    std::regex accept_line(R"(ACCEPT .*:(\d+))");
    // Polls up to 200 × 25ms = 5s, rereading the whole file each time. port_ stays 0 if no ACCEPT
    // line appears, which the tests assert against.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(25ms);
      std::ifstream in(out);
      std::string line;
      std::smatch m;
      while (std::getline(in, line))
        if (std::regex_search(line, m, accept_line)) port_ = std::stoi(m[1]);
    }
  }
  ~TlsServer() {
    // pid_ is -1 if fork failed; otherwise the child is stopped and reaped.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(VerifyApiKey, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  TestAuthority authority;
  ASSERT_TRUE(authority.ok()) << "openssl could not make the test certificates";
  TlsServer server(authority.dir(), authority.www());
  ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
  const std::string origin = server.origin();

  // Declared outside the scopes below so the results outlive each ScopedEnv; fail("not run") is
  // only a placeholder until assignment.
  Result<bool> untrusted = fail("not run"), accepted = fail("not run"), denied = fail("not run");
  {
    // Not trusted: the system store knows nothing of the test authority.
    ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    // Without SSL_CERT_FILE, the default store lacks the test authority, so the handshake must
    // fail with the network prefix.
    untrusted = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin + "/ok"));
  }
  {
    // Trusted through the standard OpenSSL variable.
    ScopedEnv trusted("SSL_CERT_FILE", authority.ca().string());
    // openai reads /ok (200, accepted) and moonshot reads /denied (401, rejected). Both are GET
    // /v1/models probes, so they map onto the same file layout.
    accepted = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin + "/ok"));
    denied = check(KeyCheck{"moonshot", "k", {}, {}, {}}, all_at(origin + "/denied"));
  }
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind(kNetworkFailure, 0), 0u) << untrusted.error();
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_TRUE(*accepted);
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_FALSE(*denied);
}

// --- Behind an HTTPS proxy: a CONNECT proxy on loopback.

// Answers every CONNECT in one way and records the targets it was asked for.
class ConnectProxy {
 public:
  // Chooses the single way this proxy answers every CONNECT.
  enum class Mode {
    EstablishThenHangUp,  // "200 Connection established", then closes
    Refuse,               // "403 Forbidden"
    Tunnel,               // "200 Connection established", then relays to the target
  };

  // The listener is opened before the acceptor starts; url() reports port_.
  explicit ConnectProxy(Mode mode) : mode_(mode) {
    fd_ = testing::listen_on_loopback(port_);
    // The destructor sets stop_ before joining, so this loop must end through readable() returning
    // false.
    acceptor_ = std::thread([this] {
      while (readable(fd_)) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Each accepted connection gets its own thread, so a stalled tunnel never blocks
        // accepting.
        if (c >= 0) connections_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // Order matters: after the acceptor joins, connections_ grows no more and can be joined safely.
  // The listening socket closes last.
  ~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  bool readable(int fd) { return testing::wait_readable(fd, stop_); }

  // Loops over partial sends. MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
  // Returns false on 0 or an error.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the blank line ending the request head; bytes past it may arrive in the same recv
  // and are forwarded later.
  void serve(int c) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(c)) return (void)::close(c);
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return (void)::close(c);
      head.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard hold(mutex_);
      lines_.push_back(line);
    }
    if (mode_ == Mode::Refuse) {
      send_all(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return (void)::close(c);
    }
    if (mode_ == Mode::EstablishThenHangUp) {
      send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n");
      return (void)::close(c);
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    std::smatch m;
    // Only loopback targets are tunneled; any other target, or a failed connect, gets 502.
    std::regex target(R"(^CONNECT 127\.0\.0\.1:(\d+) )");
    int upstream = -1;
    if (std::regex_search(line, m, target)) {
      upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
    if (upstream < 0) {
      send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return (void)::close(c);
    }
    send_all(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Whatever came after the CONNECT head belongs to the tunnel.
    send_all(upstream, std::string_view(head).substr(head.find("\r\n\r\n") + 4));
    // The 50ms poll timeout makes the loop check stop_ at least that often.
    pollfd both[2] = {{c, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      if (::poll(both, 2, 50) <= 0) continue;
      bool open = true;
      // Relays from whichever side is ready to the other. A recv of 0 (peer closed), an error or a
      // failed send ends the tunnel. POLLHUP and POLLERR also trigger recv, so a hang-up is
      // noticed.
      for (int i = 0; i < 2 && open; ++i) {
        if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(both[i].fd, chunk, sizeof chunk, 0);
        open = n > 0 && send_all(both[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)));
      }
      if (!open) break;
    }
    ::close(upstream);
    ::close(c);
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Read by the acceptor and every connection thread, set by the destructor.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched only by the acceptor until join
  // Guards lines_ between connection threads and request_lines().
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(VerifyApiKey, BehindAnHttpsProxyOnlyTheProvidersOwnAnswerCounts) {
  TestAuthority authority;
  ASSERT_TRUE(authority.ok()) << "openssl could not make the test certificates";
  TlsServer server(authority.dir(), authority.www());
  ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
  ScopedEnv trusted("SSL_CERT_FILE", authority.ca().string());
  // Clearing both bypass variables keeps the loopback target from skipping the proxy.
  ScopedEnv no_bypass("no_proxy", std::nullopt), no_bypass_upper("NO_PROXY", std::nullopt);
  // The exact CONNECT line the proxy should see, once per check.
  const std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";

  // A proxy that never lets the request through is a network failure, not an answer.
  for (auto mode : {ConnectProxy::Mode::EstablishThenHangUp, ConnectProxy::Mode::Refuse}) {
    ConnectProxy proxy(mode);
    ScopedEnv via("https_proxy", proxy.url());
    auto result = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(server.origin() + "/ok"), 5s);
    ASSERT_FALSE(result.ok()) << "proxy mode " << static_cast<int>(mode) << " answered " << *result;
    EXPECT_EQ(result.error().rfind(kNetworkFailure, 0), 0u) << result.error();
    // Exactly one CONNECT per check: no second attempt through the proxy.
    EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{connect_line});
  }

  // Through a working tunnel, the provider's status decides.
  ConnectProxy tunnel(ConnectProxy::Mode::Tunnel);
  // Set after the tunnel exists, so its port is known; it stays in force for both checks below.
  ScopedEnv via("https_proxy", tunnel.url());
  auto accepted = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(server.origin() + "/ok"), 5s);
  auto denied = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(server.origin() + "/denied"), 5s);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_TRUE(*accepted);
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_FALSE(*denied);
  // Two lines: each check opens its own tunnel.
  EXPECT_EQ(tunnel.request_lines(), (std::vector<std::string>{connect_line, connect_line}));
}

}  // namespace
}  // namespace mossgrove
