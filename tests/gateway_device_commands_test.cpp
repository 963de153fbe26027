// The gateway and device commands: state reads that never wait, the
// manager's operations, the device record and Ed25519 signatures.
#include <chrono>
#include <string>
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
using namespace std::chrono_literals;

// The output buffer is as long as the input, which is always enough for the decoded bytes; any
// decode failure returns an empty vector, which the callers' size checks then reject.
std::vector<unsigned char> from_base64url(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  out.resize(len);
  return out;
}

TEST(GatewayCommands, StateAndInfoReadTheManagerWithoutWaiting) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Stopped\"");
  // The info object has a fixed key order, and start_error is null until a start has failed.
  EXPECT_EQ(h.call("get_gateway_info").payload,
            R"({"port":)" + std::to_string(h.port) + R"(,"token":")" + CommandHarness::kToken + R"(","state":"Stopped","start_error":null})");

  // Someone else holds the state lock: both answer at once with "Starting".
  auto held = h.manager->state().try_lock();
  ASSERT_TRUE(held);
  // (They answer while the lock is still held: a read that waited never would.)
  Reply state = h.invoke("get_gateway_state").get(5s);
  Reply info = h.invoke("get_gateway_info").get(5s);
  EXPECT_EQ(state.payload, "\"Starting\"");
  EXPECT_EQ(info.payload,
            R"({"port":)" + std::to_string(h.port) + R"(,"token":")" + CommandHarness::kToken + R"(","state":"Starting","start_error":null})");
  // Once the lock is released, the read reports the real state again.
  held->unlock();
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Stopped\"");
}

TEST(GatewayCommands, ManagerOperationsAnswerNullOrTheManagersText) {
  CommandHarness h;
  // Stopped already: a stop is skipped, and that is success.
  Reply stop = h.call("stop_gateway");
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.payload, "null");
  // states() records each state change the app was told of, and a skipped stop reports none.
  EXPECT_TRUE(h.app->states().empty());

  // No gateway installed: the start fails with the manager's own text.
  Reply start = h.call("start_gateway");
  ASSERT_FALSE(start.ok);
  EXPECT_EQ(start.payload,
            "node binary not found at " + (h.home.path() / "resources" / "runtime" / "node").string());
  // A failed start still passes through Starting before falling back to Stopped.
  EXPECT_EQ(h.app->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  Reply restart = h.call("restart_gateway");
  ASSERT_FALSE(restart.ok);
  // Restart fails at its start step with the same text.
  EXPECT_EQ(restart.payload, start.payload);
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Stopped\"");
  // A page loaded after the failure still learns why.
  EXPECT_EQ(json::parse(h.call("get_gateway_info").payload)["start_error"], start.payload);
}

TEST(GatewayCommands, StartStopAndRestartAwaitTheManager) {
  CommandHarness h;
  h.install_fake_gateway();
  Reply start = h.call("start_gateway");
  ASSERT_TRUE(start.ok) << start.payload;
  EXPECT_EQ(start.payload, "null");
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Running\"");
  json info = json::parse(h.call("get_gateway_info").payload);
  EXPECT_EQ(info["state"], "Running");
  EXPECT_EQ(info["start_error"], nullptr);

  // Already running: skipped, and that is success; no second gateway.
  const auto generation = h.manager->generation();
  EXPECT_EQ(h.call("start_gateway").payload, "null");
  EXPECT_EQ(h.manager->generation(), generation);
  EXPECT_EQ(h.spawn_count(), 1);

  EXPECT_EQ(h.call("restart_gateway").payload, "null");
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Running\"");
  EXPECT_EQ(h.spawn_count(), 2);

  EXPECT_EQ(h.call("stop_gateway").payload, "null");
  EXPECT_EQ(h.call("get_gateway_state").payload, "\"Stopped\"");
  // Restart shows up as a full stop followed by a full start.
  EXPECT_EQ(h.app->states(), (std::vector<std::string>{"Starting", "Running", "Stopping", "Stopped", "Starting",
                                                       "Running", "Stopping", "Stopped"}));
}

TEST(DeviceCommands, DeviceInfoIsTheIdentityInDeclaredOrder) {
  CommandHarness h;
  const DeviceIdentity& id = h.state->identity;
  ASSERT_EQ(id.device_id.size(), 64u);
  // 43 characters are the unpadded base64url length of a 32-byte key.
  ASSERT_EQ(id.public_key.size(), 43u);
  EXPECT_EQ(h.call("get_device_info").payload,
            R"({"device_id":")" + id.device_id + R"(","public_key":")" + id.public_key + R"("})");
}

TEST(DeviceCommands, SignaturesArePureEd25519OverTheUtf8Payload) {
  CommandHarness h;
  std::vector<unsigned char> public_key = from_base64url(h.state->identity.public_key);
  ASSERT_EQ(public_key.size(), crypto_sign_PUBLICKEYBYTES);

  // The payloads cover empty, surrounding whitespace, multi-byte UTF-8 and an embedded NUL, kept
  // by giving the length 10 explicitly.
  const std::vector<std::string> payloads = {
      "",
      "v2|device|openclaw-macos|ui|operator|operator.admin|1700000000000|token|nonce",
      "  leading and trailing blanks \n",
      "héllo wörld — 你好, 世界 🌍",
      std::string("nul\0inside", 10),
  };
  for (const std::string& payload : payloads) {
    Reply first = h.call("sign_device_auth", {{"payload", payload}});
    Reply again = h.call("sign_device_auth", {{"payload", payload}});
    ASSERT_TRUE(first.ok) << first.payload;
    // Ed25519 signing needs no randomness, so the same payload and key give the same signature.
    EXPECT_EQ(first.payload, again.payload) << "signing must be deterministic";
    const std::string text = json::parse(first.payload).get<std::string>();
    // A 64-byte signature is 86 characters in unpadded base64url.
    ASSERT_EQ(text.size(), 86u) << payload;
    // Only the URL-safe alphabet may appear, and no '=' padding.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
    std::vector<unsigned char> signature = from_base64url(text);
    ASSERT_EQ(signature.size(), crypto_sign_BYTES);
    EXPECT_EQ(
        crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                    payload.size(), public_key.data()),
        0)
        << "does not verify: " << payload;
    // Exactly these bytes: one byte more or less does not verify.
    const std::string longer = payload + " ";
    EXPECT_NE(
        crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(longer.data()),
                                    longer.size(), public_key.data()),
        0);
  }
}

TEST(DeviceCommands, KnownAnswerForTheEmptyPayload) {
  // RFC 8032, section 7.1, test 1.
  const std::string identity = R"({
  "version": 1,
  "deviceId": "unused",
  "privateKeyHex": "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
  "publicKeyHex": "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
  "createdAtMs": 0
})";
  // The 128 hex digits are split across literals and decode to 64 signature bytes.
  const char* signature_hex =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe2"
      "4655141438e7a100b";
  unsigned char signature[crypto_sign_BYTES];
  ASSERT_EQ(sodium_hex2bin(signature, sizeof signature, signature_hex, 128, nullptr, nullptr, nullptr), 0);
  char expected[128];
  // The 86 characters plus the terminating NUL fit in the 128-byte buffer.
  sodium_bin2base64(expected, sizeof expected, signature, sizeof signature,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);

  // The given identity JSON is loaded instead of a generated one, so the key is the fixed one
  // above.
  CommandHarness h(CommandHarness::default_config(), true, identity);
  EXPECT_EQ(h.state->identity.public_key, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // The reply is a JSON string, so the expected text is quoted with dump before comparing.
  EXPECT_EQ(h.call("sign_device_auth", {{"payload", ""}}).payload, json(expected).dump());
}

}  // namespace
}  // namespace mossgrove
