// The start-up and shutdown wiring in-process, against a stand-in for the
// shell's application: records, managed state, files and the gateway tasks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "command_call.h"
#include "commands.h"
#include "file_io.h"
#include "gateway_manager.h"
#include "lib.h"
#include "runtime.h"
#include "support/files.h"
#include "support/record_sink.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the shell application. State, context and resource folder come from members, and
// emitted events and allowed connection sources are recorded under a mutex so the test can read
// consistent copies while other threads append.
class FakeApp final : public shell::App {
 public:
  explicit FakeApp(fs::path resources) : resources_(std::move(resources)) {}
  ManagedState& state() override { return state_; }
  const shell::Context& context() const override { return context_; }
  // The deleter does nothing, so code holding the handle never frees the test-owned FakeApp.
  AppHandlePtr handle() override { return AppHandlePtr(this, [](AppHandle*) {}); }
  void allow_connections_to(std::string source) override {
    std::lock_guard lock(mutex_);
    connect_sources_.push_back(std::move(source));
  }
  std::vector<std::string> connect_sources() {
    std::lock_guard lock(mutex_);
    return connect_sources_;
  }
  Result<fs::path> resource_dir() const override { return resources_; }
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    // Each event is stored as "name:payload-json" so tests can compare events as plain strings.
    events_.push_back(std::string(event) + ":" + payload.dump());
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  fs::path resources_;
  ManagedState state_;
  shell::Context context_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> connect_sources_;
};

// Polls every 20 ms until the deadline, then checks once more so that a condition becoming true
// right at the deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Prefix of records logged under the mossgrove_lib target, which the record sink writes as
// "target|level|message".
const std::string kLib = "mossgrove_lib|";

// Each test gets an isolated home folder and captured records. The port override is removed so
// that the stored or default port applies, and the resource folder points at a path that is never
// created.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("MOSSGROVE_GATEWAY_PORT"); }
  TempHome home;
  ScopedRecords records;
  FakeApp app{home.path() / "no-resources"};
};

TEST_F(SetupHook, FirstRunSavesTokenCreatesIdentityRegistersStateAndStartsNothing) {
  ASSERT_TRUE(setup_hook(app).ok());
  auto all = records->records();
  std::vector<std::string> lib;
  for (const auto& r : all) if (r.rfind(kLib, 0) == 0) lib.push_back(r);
  // With no settings on disk, start-up logs only these two records, and the port is the default
  // 18798.
  EXPECT_EQ(lib, (std::vector<std::string>{kLib + "info|Mossgrove starting up", kLib + "info|gateway port: 18798"}));

  auto state = app.state().get<AppState>();
  ASSERT_NE(state, nullptr);
  auto config = nlohmann::json::parse(read_all(home.state_dir() / "config.json"));
  std::string token = config["gateway"]["auth"]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(state->manager->token(), token);
  EXPECT_EQ(state->manager->port(), 18798);
  EXPECT_EQ(nlohmann::json::parse(read_all(home.state_dir() / "device-identity.json"))["deviceId"],
            state->identity.device_id);
  EXPECT_TRUE(fs::exists(home.state_dir() / "devices/paired.json"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.events().empty());
  // After 300 ms there are still no events and generation 0, so a first run does not start the
  // gateway.
  EXPECT_EQ(state->manager->generation(), 0u);
}

TEST_F(SetupHook, ThePageMayConnectToTheGatewayPortOfThisRunOnly) {
  struct Case {
    const char* env;  // MOSSGROVE_GATEWAY_PORT, or none
    const char* stored;
    const char* source;
  } cases[] = {{nullptr, "null", "ws://127.0.0.1:18798"},
               {nullptr, "4321", "ws://127.0.0.1:4321"},
               {"4242", "4321", "ws://127.0.0.1:4242"}};
  for (const auto& c : cases) {
    TempHome own;
    FakeApp fresh(own.path() / "no-resources");
    fs::create_directories(own.state_dir());
    std::ofstream(own.state_dir() / "config.json")
        << R"({"provider": null, "gateway": {"port": )" << c.stored << R"(, "auth": {"token": "abc"}}, "setupCompletedAt": null})";
    if (c.env) setenv("MOSSGROVE_GATEWAY_PORT", c.env, 1);
    Status status = setup_hook(fresh);
    // Unset right away so that later cases and tests do not inherit the override.
    unsetenv("MOSSGROVE_GATEWAY_PORT");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(fresh.connect_sources(), std::vector<std::string>{c.source}) << c.stored;
  }
}

// What get_config answers in this run.
json get_config_answer(FakeApp& app) {
  // The promise is fulfilled by the handler's reply callback, with failures prefixed "error: ".
  // parse with exceptions disabled turns non-JSON text into a discarded value rather than
  // throwing.
  std::promise<std::string> answer;
  CommandCall call("get_config", json::object(),
                   [&](bool ok, std::string body) { answer.set_value(ok ? body : "error: " + body); });
  Runtime runtime(1);
  EXPECT_TRUE(invoke_handler(std::move(call), app.state(), runtime));
  auto text = answer.get_future().get();
  runtime.shutdown();
  return json::parse(text, nullptr, false);
}

// Five kinds of unreadable config.json are each moved aside to config.rejected-<digits>.json in
// the same folder, keeping their content, folder contents or FIFO type. Start-up then writes fresh
// settings holding its own token, logs a warning naming the kept path, and get_config reports that
// path.
TEST_F(SetupHook, UnreadableSettingsAreKeptUnderANameOfTheirOwnBeforeTheStartUpSaveAndThePageLearnsWhere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"torn", [](const fs::path& p) { write_all(p, "{\"gateway\": {"); }},
      {"not UTF-8", [](const fs::path& p) { write_all(p, "{\"gateway\":{\"auth\":{}},\"setupCompletedAt\":\"\xff\"}"); }},
      {"not the settings", [](const fs::path& p) { write_all(p, "[1, 2]"); }},
      {"a folder", [](const fs::path& p) { write_all(p / "inside", "kept"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome own;
    ScopedRecords seen;
    FakeApp fresh(own.path() / "no-resources");
    const fs::path file = own.state_dir() / "config.json";
    fs::create_directories(own.state_dir());
    c.make(file);
    ASSERT_TRUE(setup_hook(fresh).ok());
    auto state = fresh.state().get<AppState>();
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->config_kept_at.has_value());
    const fs::path kept = *state->config_kept_at;
    EXPECT_EQ(kept.parent_path(), own.state_dir());
    EXPECT_TRUE(std::regex_match(kept.filename().string(), std::regex(R"(config\.rejected-\d+\.json)"))) << kept;
    if (c.name == std::string("torn")) {
      EXPECT_EQ(read_all(kept), "{\"gateway\": {");
    }
    if (c.name == std::string("a folder")) {
      EXPECT_EQ(read_all(kept / "inside"), "kept");
    }
    if (c.name == std::string("a FIFO")) {
      // symlink_status examines the kept entry itself without following it, so the FIFO type is
      // checked on the moved entry.
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept)));
    }
    // The start-up save then keeps this run's token.
    auto saved = json::parse(read_all(file));
    EXPECT_EQ(saved["gateway"]["auth"]["token"], state->manager->token());
    EXPECT_TRUE(seen->contains(kLib + "warning|the settings could not be read; they are kept in " + quoted_path(kept)));
    auto answer = get_config_answer(fresh);
    EXPECT_EQ(answer["unreadableConfigKeptAt"], kept.string());
    EXPECT_EQ(answer["gateway"]["auth"]["token"], state->manager->token());
  }
  // Readable settings: nothing kept, and the page's answer is the record alone.
  ASSERT_TRUE(setup_hook(app).ok());
  EXPECT_FALSE(app.state().get<AppState>()->config_kept_at.has_value());
  EXPECT_FALSE(get_config_answer(app).contains("unreadableConfigKeptAt"));
}

TEST_F(SetupHook, AStateFolderOfAnotherUserStopsStartUpNamingItsOwner) {
  // Only root can hand the state folder to uid 54321. Start-up must then fail naming that owner,
  // register no state and add no files beside the identity file written beforehand.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  fs::create_directories(home.state_dir());
  write_all(home.state_dir() / "device-identity.json", "{");
  ASSERT_EQ(::chown(home.state_dir().c_str(), 54321, 54321), 0);
  Status status = setup_hook(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("state directory " + quoted_path(home.state_dir()) + " belongs to uid 54321", 0), 0u)
      << status.error();
  EXPECT_EQ(app.state().get<AppState>(), nullptr);
  EXPECT_EQ(testing::names_in(home.state_dir()), std::vector<std::string>{"device-identity.json"});
}

TEST_F(SetupHook, OnlyANonEmptySetupTimeStartsTheGateway) {
  struct Case {
    const char* stored;
    bool starts;
  } cases[] = {{"null", false}, {"\"\"", false}, {"\"not a time\"", true}, {"\"2026-01-01T00:00:00+00:00\"", true}};
  for (const auto& c : cases) {
    TempHome own;
    ScopedRecords seen;
    FakeApp fresh(own.path() / "no-resources");
    fs::create_directories(own.state_dir());
    std::ofstream(own.state_dir() / "config.json")
        << R"({"provider": null, "gateway": {"port": 4321, "auth": {"token": "abc"}}, "setupCompletedAt": )" << c.stored
        << "}";
    ASSERT_TRUE(setup_hook(fresh).ok());
    auto state = fresh.state().get<AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->manager->token(), "abc");
    EXPECT_EQ(state->manager->port(), 4321);
    // Without a runtime beside the program the start fails, and says so.
    bool failed = eventually([&] {
      for (const auto& r : seen->records()) if (r.rfind(kLib + "error|failed to auto-start gateway: ", 0) == 0) return true;
      return false;
    }, c.starts ? 20s : 500ms);
    EXPECT_EQ(failed, c.starts) << c.stored;
    // A generation above 0 shows that a start was attempted.
    EXPECT_EQ(state->manager->generation() > 0, c.starts) << c.stored;
  }
}

TEST_F(SetupHook, AMissingIdentityStopsStartUpWithItsMessage) {
  // A plain file where the .mossgrove folder belongs keeps the identity from being loaded or
  // created.
  std::ofstream(home.path() / ".mossgrove") << "a file";
  auto status = setup_hook(app);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("failed to load/create device identity: ", 0), 0u) << status.error();
  EXPECT_EQ(app.state().get<AppState>(), nullptr);
}

TEST_F(SetupHook, AHomeFolderThatCannotBeResolvedStopsStartUpBeforeAnythingElse) {
  // EXPECT_EXIT runs the block in a child process. Exit code 2 means the user switch failed, 3
  // means start-up failed cleanly with no records and no state, and 4 means anything else. Stderr
  // must be exactly the bracketed error.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to take on a user id without a password entry";
  // In a child process: a user without a password entry and without HOME.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) std::_Exit(2);
        ScopedRecords seen;
        Status status = setup_hook(app);
        std::fprintf(stderr, "[%s]", status.ok() ? "ok" : status.error().c_str());
        bool untouched = seen->records().empty() && app.state().get<AppState>() == nullptr;
        std::_Exit(!status.ok() && untouched ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "^\\[failed to resolve home directory\\]$");
}

TEST_F(SetupHook, OnlyTheCloseRequestStopsTheGatewayAndSaysSo) {
  ASSERT_TRUE(setup_hook(app).ok());
  shell::Window window(app, "main");
  // Resizing, focus and destruction must not stop the gateway.
  for (auto kind : {shell::WindowEventKind::Resized, shell::WindowEventKind::Focused, shell::WindowEventKind::Destroyed}) {
    handle_window_event(window, shell::WindowEvent{kind});
  }
  // The pause lets any stray reaction to those events be recorded before the count is taken. Only
  // records after it are compared, so the start-up records are excluded.
  std::this_thread::sleep_for(200ms);
  auto before = records->records().size();
  handle_window_event(window, shell::WindowEvent{shell::WindowEventKind::CloseRequested});
  ASSERT_TRUE(eventually([&] { return records->contains(kLib + "info|gateway stopped cleanly on exit"); }));
  std::vector<std::string> lib;
  auto all = records->records();
  for (size_t i = before; i < all.size(); ++i) if (all[i].rfind(kLib, 0) == 0) lib.push_back(all[i]);
  EXPECT_EQ(lib, (std::vector<std::string>{kLib + "info|window close requested — stopping gateway",
                                           kLib + "info|gateway stopped cleanly on exit"}));
}

}  // namespace
}  // namespace mossgrove::testing
