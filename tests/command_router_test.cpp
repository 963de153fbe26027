// The command router and argument reading, driven as the shell drives them.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/command_harness.h"

namespace mossgrove {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::PendingCall;
using testing::Reply;

// Each name differs from a registered command by case, surrounding space, a missing or extra
// character or a near spelling, and the empty name is included. invoke_handler must return false
// for every one of them.
TEST(CommandRouter, NamesThatAreNotExactlyACommandAreNotHandled) {
  CommandHarness h;
  const char* names[] = {"Get_config",      "GET_CONFIG",  "get_config ", " get_config",
                         "get_conf",        "get_config_", "getConfig",   "",
                         "verify_api_keys", "sign_device", "issues"};
  for (const char* name : names) {
    std::atomic<int> answers{0};
    std::string error;
    // The callback counts answers and keeps the error text, so the loop can check that
    // reject_not_found answers exactly once with the text it forms.
    CommandCall call(name, json::object(), [&](bool, std::string text) {
      ++answers;
      error = std::move(text);
    });
    // The checks below expect that a call whose name is not handled is still usable after the
    // move, with its name unchanged.
    EXPECT_FALSE(invoke_handler(std::move(call), h.managed, h.runtime)) << '"' << name << '"';
    // Left to the caller, unanswered, so that the shell can reject it.
    EXPECT_FALSE(call.answered()) << name;
    EXPECT_EQ(call.name(), name);
    call.reject_not_found();
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(error, "command " + std::string(name) + " not found");
  }
}

// Holding the settings lock from the test thread shows that invoke returns within 500 ms while the
// command body is still blocked.
TEST(CommandRouter, ReturnsAtOnceAndAnswersWhenTheBodyCanRun) {
  CommandHarness h;
  auto held = h.state->app_config.try_lock();
  ASSERT_TRUE(held);
  auto started = std::chrono::steady_clock::now();
  PendingCall pending = h.invoke("get_config");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // Its task runs on the runtime and queues for the settings lock.
  EXPECT_TRUE(testing::eventually([&] { return h.state->app_config.waiting() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(pending.ready()) << "get_config answered while the settings lock was held";
  held->unlock();
  // get blocks until the reply arrives, which can only happen after the unlock above.
  Reply reply = pending.get();
  EXPECT_TRUE(reply.ok);
  // The expected reply is the default config with the harness token filled in, in the order
  // provider, gateway, setupCompletedAt.
  EXPECT_EQ(reply.payload, std::string(R"({"provider":null,"gateway":{"port":null,"auth":{"token":")") +
                               CommandHarness::kToken + R"("}},"setupCompletedAt":null})");
  // The shared answers counter would show a second reply to the same call.
  EXPECT_EQ(pending.answers->load(), 1);
}

// Eight threads each make 30 calls, cycling through four commands by i % 4. That gives 8 signing,
// 8 device-info, 7 setup and 7 state calls per thread, 240 in all, each checked against its own
// expected answer.
TEST(CommandRouter, ConcurrentCallsAreEachAnsweredOnceWithTheirOwnAnswer) {
  CommandHarness h;
  // The harness public key is decoded from URL-safe unpadded base64 so that signatures can be
  // checked with libsodium, and the decode must return 0.
  std::vector<unsigned char> public_key(crypto_sign_PUBLICKEYBYTES);
  size_t pk_len = 0;
  ASSERT_EQ(sodium_base642bin(public_key.data(), public_key.size(), h.state->identity.public_key.c_str(),
                              h.state->identity.public_key.size(), nullptr, &pk_len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);

  constexpr int kThreads = 8, kPerThread = 30;
  // Each thread pushes only into its own vector, so no lock is needed. The label of a signing call
  // is its payload, which the check later verifies the signature against.
  std::vector<std::vector<std::pair<std::string, PendingCall>>> calls(kThreads);
  std::vector<std::thread> threads;
  // Two state reads at once see each other holding the state lock, and one
  // then answers "Starting" as it should; so they take turns, among the rest.
  std::mutex one_state_read;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = "payload " + std::to_string(t) + "/" + std::to_string(i);
        switch (i % 4) {
          case 0: calls[t].emplace_back(payload, h.invoke("sign_device_auth", {{"payload", payload}})); break;
          case 1: calls[t].emplace_back("device", h.invoke("get_device_info")); break;
          case 2: calls[t].emplace_back("setup", h.invoke("is_setup_complete")); break;
          case 3: {
            // Only one thread at a time issues a state read and waits up to 20 seconds for its
            // reply before releasing the mutex.
            std::lock_guard turn(one_state_read);
            calls[t].emplace_back("state", h.invoke("get_gateway_state"));
            calls[t].back().second.reply.wait_for(std::chrono::seconds(20));
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // nlohmann::json stores object keys sorted, so device_id comes before public_key in the expected
  // text.
  const std::string device =
      json{{"device_id", h.state->identity.device_id}, {"public_key", h.state->identity.public_key}}.dump();
  for (auto& per_thread : calls) {
    for (auto& [what, pending] : per_thread) {
      Reply reply = pending.get();
      ASSERT_TRUE(reply.ok) << what << ": " << reply.payload;
      if (what == "device") {
        EXPECT_EQ(reply.payload, device);
      } else if (what == "setup") {
        EXPECT_EQ(reply.payload, "false");
      } else if (what == "state") {
        // Nothing else touches the manager here, so its lock is free.
        EXPECT_EQ(reply.payload, "\"Stopped\"");
      } else {
        // The reply is a JSON string of URL-safe unpadded base64, decoded into crypto_sign_BYTES
        // bytes.
        std::string sig_text = json::parse(reply.payload).get<std::string>();
        unsigned char sig[crypto_sign_BYTES];
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(sig, sizeof sig, sig_text.c_str(), sig_text.size(), nullptr, &len,
                                    nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        // A reply delivered to the wrong call carries a signature over another payload, so
        // verification fails and the message names the payload.
        EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(what.data()),
                                              what.size(), public_key.data()),
                  0)
            << "signature answered to the wrong call: " << what;
      }
    }
  }
  // The pause gives any late second answer time to arrive before each call's count is checked to
  // be exactly 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& per_thread : calls)
    for (auto& [what, pending] : per_thread) EXPECT_EQ(pending.answers->load(), 1) << what;
}

// One refused-argument case: the command, its arguments, the key the error must name in backticks,
// and the text the error must end with.
struct ArgCase {
  const char* command;
  json args;
  const char* key;
  const char* reason;  // the end of the text
};

// Covers missing keys, wrong JSON types (null, integer, float, boolean, array, object) and key
// case for three commands. save_provider_config also passes on the inner field error under the key
// config.
TEST(CommandRouter, ArgumentFailuresNameTheKeyAndTheCommand) {
  CommandHarness h;
  const std::vector<ArgCase> cases = {
      {"sign_device_auth", json::object(), "payload", "missing required key payload"},
      {"sign_device_auth", {{"payload", nullptr}}, "payload", "invalid type: null, expected a string"},
      {"sign_device_auth", {{"payload", 5}}, "payload", "invalid type: integer `5`, expected a string"},
      {"sign_device_auth",
       {{"payload", 1.5}},
       "payload",
       "invalid type: floating point `1.5`, expected a string"},
      {"sign_device_auth", {{"payload", true}}, "payload", "invalid type: boolean `true`, expected a string"},
      {"sign_device_auth",
       {{"payload", json::array()}},
       "payload",
       "invalid type: sequence, expected a string"},
      {"sign_device_auth", {{"Payload", "x"}}, "payload", "missing required key payload"},
      {"verify_api_key", {{"apiKey", "k"}}, "provider", "missing required key provider"},
      {"verify_api_key", {{"provider", "openai"}}, "apiKey", "missing required key apiKey"},
      {"verify_api_key",
       {{"provider", "openai"}, {"apiKey", 7}},
       "apiKey",
       "invalid type: integer `7`, expected a string"},
      {"verify_api_key",
       {{"provider", "custom"}, {"apiKey", "k"}, {"baseUrl", json::object()}},
       "baseUrl",
       "invalid type: map, expected a string"},
      {"verify_api_key",
       {{"provider", "custom"}, {"apiKey", "k"}, {"baseUrl", "http://x"}, {"apiType", 1}},
       "apiType",
       "invalid type: integer `1`, expected a string"},
      {"verify_api_key",
       {{"provider", "custom"}, {"apiKey", "k"}, {"baseUrl", "http://x"}, {"modelId", false}},
       "modelId",
       "invalid type: boolean `false`, expected a string"},
      {"save_provider_config", json::object(), "config", "missing required key config"},
      {"save_provider_config", {{"config", {{"api_key", "k"}}}}, "config", "missing field `provider_type`"},
      {"save_provider_config",
       {{"config", {{"provider_type", "custom"}}}},
       "config",
       "missing field `api_key`"},
  };
  for (const auto& c : cases) {
    Reply reply = h.call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args.dump();
    // The key is searched for inside backticks, so a bare mention of the word does not satisfy the
    // check.
    EXPECT_NE(reply.payload.find(std::string("`") + c.key + "`"), std::string::npos) << reply.payload;
    EXPECT_NE(reply.payload.find(c.command), std::string::npos) << reply.payload;
    const std::string reason = c.reason;
    EXPECT_TRUE(reply.payload.size() >= reason.size() &&
                reply.payload.compare(reply.payload.size() - reason.size(), reason.size(), reason) == 0)
        << reply.payload << " should end with " << reason;
  }
  // A refused argument leaves everything as it was.
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "openclaw.json"));
}

// Undeclared keys are ignored, including one named state. Signing with extra keys gives the same
// signature as signing without them.
TEST(CommandRouter, UndeclaredKeysAndAStateKeyAreIgnored) {
  CommandHarness h;
  Reply plain = h.call("sign_device_auth", {{"payload", "abc"}});
  Reply extra = h.call("sign_device_auth",
                       {{"payload", "abc"}, {"state", {{"identity", 1}}}, {"extra", json::array({1, 2})}});
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(extra.payload, plain.payload);
  // A setupCompletedAt key in the arguments does not change is_setup_complete, which still answers
  // false.
  Reply setup = h.call("is_setup_complete", {{"state", "x"}, {"setupCompletedAt", "now"}});
  EXPECT_TRUE(setup.ok);
  EXPECT_EQ(setup.payload, "false");
}

// With register_state false no app state is managed, and each command needing it fails with an
// error naming `state` and the command.
TEST(CommandRouter, CommandsFailNamingStateWhenNoAppStateIsManaged) {
  CommandHarness h(CommandHarness::default_config(), /*register_state=*/false);
  for (const char* name :
       {"get_config", "is_setup_complete", "get_gateway_state", "get_device_info", "start_gateway"}) {
    Reply reply = h.call(name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_NE(reply.payload.find("`state`"), std::string::npos) << reply.payload;
    EXPECT_NE(reply.payload.find(name), std::string::npos) << reply.payload;
  }
  // The key check needs no application state.
  Reply verify = h.call("verify_api_key", {{"provider", "custom"}, {"apiKey", "k"}, {"baseUrl", nullptr}});
  EXPECT_FALSE(verify.ok);
  // A null baseUrl passes argument reading as absent, and the custom-provider check then refuses
  // it with this exact text.
  EXPECT_EQ(verify.payload, "Custom provider requires a base URL");
}

}  // namespace
}  // namespace mossgrove
