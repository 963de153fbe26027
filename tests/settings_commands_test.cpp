// The settings and setup commands in a temporary HOME: answers, files, lock
// rules and failures.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_store.h"
#include "support/command_harness.h"
#include "support/record_sink.h"

namespace mossgrove {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::PendingCall;
using testing::read_all;
using testing::Reply;
using testing::ScopedRecords;
using namespace std::chrono_literals;

const std::string kTarget = "mossgrove_lib::commands";

// Builds the provider argument as the command receives it. Model and base_url are fixed, so tests
// vary only the type and the key.
json provider(const std::string& type, const std::string& key) {
  return {{"provider_type", type}, {"api_key", key}, {"model", "m-1"}, {"base_url", "http://127.0.0.1:9/v1"}};
}

// What config.json and openclaw.json on disk say about the provider.
std::string stored_key(const CommandHarness& h) {
  // Reads the file on disk rather than asking get_config, so the test sees what was persisted and
  // not only the in-memory state.
  json config = json::parse(read_all(h.state_dir() / "config.json"));
  return config["provider"]["api_key"].get<std::string>();
}
std::string openclaw_key(const CommandHarness& h) {
  json gateway = json::parse(read_all(h.state_dir() / "openclaw.json"));
  auto& providers = gateway["models"]["providers"];
  // Exactly one provider entry is expected, even after many saves of different types: each save
  // replaces the entry rather than adding one.
  EXPECT_EQ(providers.size(), 1u);
  // begin().value() takes that single entry whatever its key is.
  return providers.begin().value()["apiKey"].get<std::string>();
}

// Waits until `n` calls are queued on the settings lock.
void wait_until_queued(const CommandHarness& h, std::size_t n) {
  // eventually polls the predicate for up to 10 s. waiting() counts callers blocked on the
  // settings lock, so a test can be sure one call is queued before it sends the next.
  EXPECT_TRUE(testing::eventually([&] { return h.state->app_config.waiting() == n; }, 10s))
      << "expected " << n << " calls waiting for the settings lock";
}

TEST(SettingsCommands, GetConfigAnswersTheWholeRecordInDeclaredOrder) {
  AppConfig config = CommandHarness::default_config();
  config.gateway.port = 4321;
  config.setup_completed_at = "2026-01-02T03:04:05+00:00";
  config.provider =
      ProviderConfig{"custom", "sk-secret", std::nullopt, std::string("http://h/v1"), std::nullopt};
  CommandHarness h(config);
  Reply reply = h.call("get_config");
  ASSERT_TRUE(reply.ok);
  // The reply is compared as a string, not as parsed JSON, so field order and spelling matter.
  // Provider fields are snake_case, setupCompletedAt is camelCase, and absent optionals are
  // written as null.
  EXPECT_EQ(
      reply.payload,
      std::string(R"({"provider":{"provider_type":"custom","api_key":"sk-secret","model":null,)"
                  R"("base_url":"http://h/v1","api_type":null},"gateway":{"port":4321,"auth":{"token":")") +
          CommandHarness::kToken + R"("}},"setupCompletedAt":"2026-01-02T03:04:05+00:00"})");

  // A harness built without a config answers a null provider.
  CommandHarness fresh;
  EXPECT_EQ(json::parse(fresh.call("get_config").payload)["provider"], nullptr);
}

TEST(SettingsCommands, SaveProviderConfigWritesBothFilesAndKeepsTheSetupStamp) {
  AppConfig config = CommandHarness::default_config();
  // A stamp set beforehand shows that saving a provider leaves it in place.
  config.setup_completed_at = "earlier";
  CommandHarness h(config);
  ScopedRecords records;
  // A payload of "null" is how a successful command with no value answers.
  Reply reply = h.call("save_provider_config", {{"config", provider("custom", "sk-one")}, {"state", 1}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "null");
  EXPECT_EQ(stored_key(h), "sk-one");
  EXPECT_EQ(openclaw_key(h), "sk-one");
  json stored = json::parse(read_all(h.state_dir() / "config.json"));
  EXPECT_EQ(stored["setupCompletedAt"], "earlier");
  EXPECT_EQ(stored["provider"]["model"], "m-1");
  // An api_type left out of the input is stored as null.
  EXPECT_EQ(stored["provider"]["api_type"], nullptr);
  EXPECT_EQ(json::parse(h.call("get_config").payload)["provider"]["api_key"], "sk-one");
  EXPECT_TRUE(
      records->contains(kTarget + "|info|provider config saved (gateway will start on setup completion)"));
  // Nothing about the gateway changes.
  EXPECT_TRUE(h.app->states().empty());
}

TEST(SettingsCommands, AProviderTypeWithoutGatewayConfigIsStillStored) {
  CommandHarness h;
  Reply reply = h.call("save_provider_config", {{"config", provider("anthropic", "sk-a")}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "null");
  // This provider type produces no gateway file but is still stored in the settings.
  EXPECT_FALSE(std::filesystem::exists(h.state_dir() / "openclaw.json"));
  EXPECT_EQ(stored_key(h), "sk-a");
}

TEST(SettingsCommands, IsSetupCompleteTestsForANonEmptyStamp) {
  struct Case {
    std::optional<std::string> stamp;
    const char* answer;
  };
  // Any non-empty stamp counts as complete. It is not parsed as a time, so "not a time" still
  // answers true, while an absent or empty stamp answers false.
  for (const Case& c : {Case{std::nullopt, "false"}, Case{"", "false"}, Case{"not a time", "true"},
                        Case{"2026-12-16T11:00:00+00:00", "true"}}) {
    AppConfig config = CommandHarness::default_config();
    config.setup_completed_at = c.stamp;
    CommandHarness h(config);
    Reply reply = h.call("is_setup_complete");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.payload, c.answer) << c.stamp.value_or("<absent>");
  }
}

TEST(SettingsCommands, CompleteSetupStampsSavesAndRestartsTheGatewayInTheBackground) {
  AppConfig config = CommandHarness::default_config();
  // A provider is present so that the restart in the background has something to configure.
  config.provider = ProviderConfig{"deepseek", "sk-d", std::nullopt, std::nullopt, std::nullopt};
  CommandHarness h(config);
  ScopedRecords records;
  Reply reply = h.call("complete_setup");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "null");

  json stored = json::parse(read_all(h.state_dir() / "config.json"));
  const std::string stamp = stored["setupCompletedAt"].get<std::string>();
  // The stamp is written in UTC with a +00:00 offset and an optional fraction of 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
  EXPECT_EQ(stored["provider"]["api_key"], "sk-d");
  EXPECT_EQ(h.call("is_setup_complete").payload, "true");
  EXPECT_TRUE(records->contains(kTarget + "|info|setup complete — scheduling gateway restart"));

  // The restart runs on its own: with no gateway installed its start fails,
  // which the background task reports as a warning.
  const std::string warn_prefix = kTarget + "|warning|background gateway restart failed: ";
  bool warned = false;
  // Polls for up to 200 × 25 ms = 5 s. rfind(prefix, 0) == 0 tests whether a record starts with
  // the prefix, since the error text after it varies.
  for (int i = 0; i < 200 && !warned; ++i) {
    for (const auto& r : records->records())
      if (r.rfind(warn_prefix, 0) == 0) warned = true;
    if (!warned) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(warned);
  // states() lists gateway transitions in order. Starting then Stopped means a start was tried and
  // failed without ever reaching Running.
  EXPECT_EQ(h.app->states(), (std::vector<std::string>{"Starting", "Stopped"}));
}

TEST(SettingsCommands, CompleteSetupWhileRunningRestartsTheGatewayWithoutWaitingForIt) {
  CommandHarness h;
  // The second gateway takes a while to become healthy.
  h.install_fake_gateway(json::array({json::object(), {{"healthyAfterMs", 3000}}}));
  ASSERT_EQ(h.call("start_gateway").payload, "null");
  ASSERT_EQ(h.call("get_gateway_state").payload, "\"Running\"");

  auto asked = std::chrono::steady_clock::now();
  Reply reply = h.call("complete_setup");
  // 2500 ms is below the second gateway's 3000 ms health delay, so a reply this fast cannot have
  // waited for the restart.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the answer waited for the restart";
  EXPECT_EQ(reply.payload, "null");
  // Six states make a full stop-and-start cycle, and 20 s leaves ample room for the 3 s health
  // delay.
  EXPECT_TRUE(testing::eventually([&] { return h.app->states().size() == 6; }, 20s));
  EXPECT_EQ(h.app->states(),
            (std::vector<std::string>{"Starting", "Running", "Stopping", "Stopped", "Starting", "Running"}));
  // Two launches: the first start and the restart.
  EXPECT_EQ(h.spawn_count(), 2);
}

TEST(SettingsCommands, IsSetupCompleteQueuedBehindCompleteSetupAnswersTrue) {
  CommandHarness h;
  // The test holds the settings lock itself, so both calls stay queued and their order is fixed
  // before either runs.
  auto held = h.state->app_config.try_lock();
  ASSERT_TRUE(held);
  PendingCall complete = h.invoke("complete_setup");
  wait_until_queued(h, 1);
  PendingCall asked = h.invoke("is_setup_complete");
  wait_until_queued(h, 2);
  // Neither call can finish while the lock is held.
  EXPECT_FALSE(complete.ready());
  EXPECT_FALSE(asked.ready());
  held->unlock();
  EXPECT_EQ(complete.get().payload, "null");
  Reply answer = asked.get();
  ASSERT_TRUE(answer.ok);
  // The second caller sees the stamp set by the first. This relies on the lock serving waiters in
  // arrival order.
  EXPECT_EQ(answer.payload, "true");
}

TEST(SettingsCommands, OverlappingSavesLeaveBothFilesOnTheLastProvider) {
  CommandHarness h;
  auto held = h.state->app_config.try_lock();
  ASSERT_TRUE(held);
  PendingCall first = h.invoke("save_provider_config", {{"config", provider("custom", "sk-first")}});
  wait_until_queued(h, 1);
  PendingCall second = h.invoke("save_provider_config", {{"config", provider("deepseek", "sk-second")}});
  wait_until_queued(h, 2);
  held->unlock();
  EXPECT_EQ(first.get().payload, "null");
  EXPECT_EQ(second.get().payload, "null");
  // With the order fixed, the call queued last decides the contents of both files.
  EXPECT_EQ(stored_key(h), "sk-second");
  EXPECT_EQ(openclaw_key(h), "sk-second");

  // Many at once: whichever ran last, both files name the same provider.
  std::vector<PendingCall> calls;
  // Without the held lock these 24 saves run in no known order, with types alternating. So only
  // agreement between the two files and memory is checked, which holds only if each save writes
  // both files without another save in between.
  for (int i = 0; i < 24; ++i)
    calls.push_back(h.invoke("save_provider_config", {{"config", provider(i % 2 ? "custom" : "deepseek",
                                                                          "sk-" + std::to_string(i))}}));
  for (auto& c : calls) EXPECT_EQ(c.get().payload, "null");
  EXPECT_EQ(stored_key(h), openclaw_key(h));
  EXPECT_EQ(json::parse(h.call("get_config").payload)["provider"]["api_key"], stored_key(h));
}

// The state directory replaced by a plain file: nothing can be created in it
// (this holds for root too).
void block_state_dir(const CommandHarness& h) {
  // The directory is removed and a regular file is created at its path.
  std::filesystem::remove_all(h.state_dir());
  std::ofstream(h.state_dir()) << "not a folder";
}

TEST(SettingsCommands, CompleteSetupWhoseSaveFailsAnswersTheErrorAndRestartsNothing) {
  CommandHarness h;
  block_state_dir(h);
  ScopedRecords records;
  Reply reply = h.call("complete_setup");
  ASSERT_FALSE(reply.ok);
  // Prefix check: the message names the directory, and the system error text after the colon is
  // not compared.
  EXPECT_EQ(reply.payload.rfind("failed to create config dir " + h.state_dir().string() + ": ", 0), 0u)
      << reply.payload;
  // The stamp stays in memory for the rest of the run.
  EXPECT_EQ(h.call("is_setup_complete").payload, "true");
  // Gives any restart in the background time to show up before checking that none began.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.app->states().empty());
  // No command records at all, not even the scheduling info, so that message is logged only after
  // the save succeeds.
  for (const auto& r : records->records()) EXPECT_EQ(r.find(kTarget), std::string::npos) << r;
}

TEST(SettingsCommands, SaveProviderConfigWhoseGatewayConfigFailsChangesNothing) {
  CommandHarness h;
  block_state_dir(h);
  Reply reply = h.call("save_provider_config", {{"config", provider("custom", "sk-x")}});
  ASSERT_FALSE(reply.ok);
  // The gateway file is written first, and its failure leaves the in-memory provider unset.
  EXPECT_EQ(reply.payload.rfind("failed to create ~/.mossgrove/: ", 0), 0u) << reply.payload;
  EXPECT_EQ(json::parse(h.call("get_config").payload)["provider"], nullptr);
}

TEST(SettingsCommands, SaveProviderConfigWhoseSettingsSaveFailsKeepsTheNewProvider) {
  CommandHarness h;
  ASSERT_EQ(h.call("save_provider_config", {{"config", provider("custom", "sk-old")}}).payload, "null");
  // A folder in the place of the settings file: the settings cannot be replaced.
  std::filesystem::remove(h.state_dir() / "config.json");
  // A non-empty directory at the settings path makes the rename of the temporary file onto it
  // fail.
  std::filesystem::create_directories(h.state_dir() / "config.json" / "blocker");
  ScopedRecords records;
  Reply reply = h.call("save_provider_config", {{"config", provider("deepseek", "sk-new")}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload.rfind("failed to rename temp config to ", 0), 0u) << reply.payload;
  // The gateway file and memory already hold the new key even though the reply is an error.
  EXPECT_EQ(openclaw_key(h), "sk-new");
  EXPECT_TRUE(std::filesystem::is_directory(h.state_dir() / "config.json" / "blocker"));
  EXPECT_EQ(json::parse(h.call("get_config").payload)["provider"]["api_key"], "sk-new");
  // The success message is logged only when both writes succeeded.
  EXPECT_FALSE(
      records->contains(kTarget + "|info|provider config saved (gateway will start on setup completion)"));
}

}  // namespace
}  // namespace mossgrove
