// The provider key check against servers started here: plain HTTP on
// loopback, and HTTPS with a certificate authority made for the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "runtime.h"
#include "support/loopback_http_server.h"

namespace mossgrove {
namespace {

using nlohmann::json;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using namespace std::chrono_literals;

constexpr const char* kNetworkFailure = "网络连接失败: ";

class VerifyApiKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback servers must be reached directly, whatever the machine's proxy.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(name);
  }

  Result<bool> check(KeyCheck c, const ProviderEndpoints& endpoints, std::chrono::milliseconds limit = 10s) {
    return runtime.block_on(verify_api_key(std::move(c), endpoints, limit));
  }

  // Every named provider pointed at `origin`.
  static ProviderEndpoints all_at(const std::string& origin) {
    return ProviderEndpoints{origin, origin, origin, origin};
  }

  static LoopbackHttpServer server_answering(int status) {
    return LoopbackHttpServer([status](const ReceivedRequest&) -> std::optional<std::string> {
      return testing::http_response(status, "Whatever", "{\"error\":\"ignored\"}");
    });
  }

  Runtime runtime{2};
};

std::string origin_of(const LoopbackHttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers that the probe itself set, in the order sent (without the
// client's own Host, Accept and Content-Length).
Headers probe_headers(const ReceivedRequest& r) {
  Headers out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "Accept" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

TEST_F(VerifyApiKey, TheKeyCheckLimitIsFifteenSeconds) { EXPECT_EQ(kKeyCheckLimit, 15s); }

TEST_F(VerifyApiKey, NamedProbesSendTheirExactRequests) {
  LoopbackHttpServer server = server_answering(200);
  const std::string key = "sk-test_Key-0+/=";
  const std::string messages_body =
      R"({"model":"claude-sonnet-4-20250514","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  const std::string gemini_body = R"({"contents":[{"parts":[{"text":"hi"}]}]})";
  ASSERT_EQ(messages_body.size(), 95u);
  ASSERT_EQ(gemini_body.size(), 40u);

  struct Expect {
    const char* provider;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
  };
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
      KeyCheck k{c.provider, key, {}, {}, {}};
      if (with_custom_args) {
        k.base_url = "http://127.0.0.1:1/elsewhere";
        k.api_type = "anthropic-compatible";
        k.model_id = "other";
      }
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
    LoopbackHttpServer server = server_answering(c.status);
    KeyCheck k{c.provider, "key", origin_of(server), {}, {}};
    auto result = check(k, all_at(origin_of(server)));
    ASSERT_TRUE(result.ok()) << c.provider << " " << c.status << ": " << result.error();
    EXPECT_EQ(*result, c.accepted) << c.provider << " answered " << c.status;
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(VerifyApiKey, CustomFormRequests) {
  LoopbackHttpServer server = server_answering(400);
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
    auto result = check(k, ProviderEndpoints{});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(*result);
    const ReceivedRequest r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(probe_headers(r), c.headers);
    // The body is the messages probe with the model id as a valid JSON string.
    const std::string expected_body = R"({"model":)" + json(c.model).dump() +
                                      R"(,"max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
    EXPECT_EQ(r.body, expected_body);
    json parsed = json::parse(r.body);
    EXPECT_EQ(parsed["model"], c.model);
  }
}

TEST_F(VerifyApiKey, RefusedArgumentsAndUnknownProviders) {
  for (const char* provider : {"deepseek", "OpenAI", " openai", "openai ", "Anthropic", "", "CUSTOM"}) {
    auto result = check(KeyCheck{provider, "k", "http://127.0.0.1:1", {}, {}}, ProviderEndpoints{});
    ASSERT_FALSE(result.ok()) << provider;
    EXPECT_EQ(result.error(), std::string("unknown provider: ") + provider);
  }
  auto no_base =
      check(KeyCheck{"custom", "k", std::nullopt, "anthropic-compatible", "m"}, ProviderEndpoints{});
  ASSERT_FALSE(no_base.ok());
  EXPECT_EQ(no_base.error(), "Custom provider requires a base URL");
}

TEST_F(VerifyApiKey, RequestsThatGetNoResponseFailWithTheNetworkText) {
  LoopbackHttpServer silent(
      [](const ReceivedRequest&) -> std::optional<std::string> { return std::nullopt; });
  auto started = std::chrono::steady_clock::now();
  auto timed_out = check(KeyCheck{"custom", "k", origin_of(silent), {}, {}}, ProviderEndpoints{}, 400ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().rfind(kNetworkFailure, 0), 0u) << timed_out.error();
  EXPECT_GT(timed_out.error().size(), std::string(kNetworkFailure).size());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(silent.request_count(), 1u);

  // A slow body does not count against the limit once the head is in.
  LoopbackHttpServer head_only([](const ReceivedRequest&) -> std::optional<std::string> {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
  });
  auto head = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin_of(head_only)), 400ms);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_TRUE(*head);

  // Nothing listening, an empty base URL, and a key that cannot be a header value.
  std::string closed_origin;
  {
    LoopbackHttpServer gone = server_answering(200);
    closed_origin = origin_of(gone);
  }
  LoopbackHttpServer server = server_answering(200);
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
  for (const auto& r : server.requests())
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "X-Injected");
}

// --- HTTPS with a certificate authority created for this test.

int run(const std::string& command) { return std::system(command.c_str()); }

class TlsServer {
 public:
  // Answers "GET /path" over TLS on a free loopback port with the bytes of the
  // file `root`/path, a whole HTTP response.
  TlsServer(const std::filesystem::path& dir, const std::filesystem::path& root) {
    std::filesystem::path out = dir / "s_server.out";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(root.c_str()) != 0) _exit(127);
      if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      execlp("openssl", "openssl", "s_server", "-accept", "0", "-cert", (dir / "server.pem").c_str(), "-key",
             (dir / "server.key").c_str(), "-HTTP", nullptr);
      _exit(127);
    }
    // s_server prints "ACCEPT <addr>:<port>" once it listens.
    std::regex accept_line(R"(ACCEPT .*:(\d+))");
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
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(VerifyApiKey, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  char tmpl[] = "/tmp/mossgrove-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string d = dir.string();
  ASSERT_EQ(run("cd '" + d +
                "' && "
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                "-out ca.pem -days 2 -subj /CN=mossgrove-test-ca >/dev/null 2>&1 && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
                "-out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
                "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
                "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                "-days 2 -extfile server.ext >/dev/null 2>&1"),
            0);
  const std::filesystem::path root = dir / "www";
  for (auto [folder, head] : {std::pair{"ok", "200 OK"}, std::pair{"denied", "401 Unauthorized"}}) {
    std::filesystem::create_directories(root / folder / "v1");
    std::ofstream(root / folder / "v1" / "models")
        << "HTTP/1.0 " << head << "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  }

  TlsServer server(dir, root);
  ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());

  const char* old_cert_file = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = old_cert_file ? std::optional<std::string>(old_cert_file) : std::nullopt;

  // Not trusted: the system store knows nothing of the test authority.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin + "/ok"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind(kNetworkFailure, 0), 0u) << untrusted.error();

  // Trusted through the standard OpenSSL variable.
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto accepted = check(KeyCheck{"openai", "k", {}, {}, {}}, all_at(origin + "/ok"));
  auto denied = check(KeyCheck{"moonshot", "k", {}, {}, {}}, all_at(origin + "/denied"));
  if (saved)
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");

  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_TRUE(*accepted);
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_FALSE(*denied);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mossgrove
