// Drives the command router the way the shell does: a temporary HOME, a real
// runtime, the managed AppState with a real gateway manager and a real device
// identity. The resource directory holds no gateway unless a test installs
// the fake one (tests/fixtures/fake-gateway.mjs run by node).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "command_call.h"
#include "commands.h"
#include "config_store.h"
#include "device_identity.h"
#include "gateway_manager.h"
#include "managed_state.h"
#include "runtime.h"
#include "support/files.h"
#include "support/gateway_test_support.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace mossgrove::testing {

struct Reply {
  bool ok = false;
  std::string payload;  // compact JSON, or the bare error text
};

// One call in flight: its answer, and how many times it was answered.
struct PendingCall {
  std::future<Reply> reply;
  std::shared_ptr<std::atomic<int>> answers;

  // Waits for the answer; fails the test when none comes in `limit`.
  Reply get(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (reply.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "command not answered within " << limit.count() << " ms";
      return Reply{false, "<no answer>"};
    }
    return reply.get();
  }
  bool ready() const { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

class CommandHarness {
 public:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

  // `identity_file`: the text of a device-identity.json to start from.
  explicit CommandHarness(AppConfig config = default_config(), bool register_state = true,
                          const std::string& identity_file = "") {
    std::filesystem::create_directories(home.path() / "resources");
    if (!identity_file.empty()) {
      std::filesystem::create_directories(home.state_dir());
      std::ofstream(home.state_dir() / "device-identity.json") << identity_file;
    }
    app = std::make_shared<RecordingAppHandle>(home.path() / "resources");
    auto loaded = load_or_create();
    if (!loaded) throw std::runtime_error(loaded.error());
    port = free_port();
    if (port == 0) throw std::runtime_error("no free port");
    manager = GatewayManager::create(app, port, kToken, quick_timings());
    state = std::make_shared<AppState>(std::move(config), manager, loaded.value());
    if (register_state) managed.manage(state);
  }

  ~CommandHarness() {
    // No gateway outlives its test.
    (void)runtime.block_on(manager->stop());
  }

  static GatewayTimings quick_timings() {
    GatewayTimings t;
    t.start_waits_for_stop = std::chrono::seconds(3);
    t.stop_waits_for_stop = std::chrono::seconds(3);
    t.stopping_poll = std::chrono::milliseconds(50);
    t.health_deadline = std::chrono::seconds(10);
    t.probe_pause = std::chrono::milliseconds(100);
    t.probe_timeout = std::chrono::seconds(1);
    t.terminate_wait = std::chrono::seconds(3);
    t.restart_cooldown = std::chrono::milliseconds(400);
    return t;
  }

  // Puts the fake gateway where the manager looks for the real one; `plan`
  // gives its behaviour per spawn (see the fixture).
  void install_fake_gateway(const nlohmann::json& plan = nlohmann::json::array({nlohmann::json::object()})) {
    namespace fs = std::filesystem;
    const fs::path resources = home.path() / "resources";
    const fs::path bundled = fs::path(MOSSGROVE_BUILD_DIR) / "runtime" / "node";
    fs::create_directories(resources / "runtime");
    fs::create_symlink(fs::exists(bundled) ? bundled : fs::path("/usr/bin/node"), resources / "runtime" / "node");
    fs::create_directories(gateway_dir() / "node_modules" / "openclaw");
    fs::copy_file(fs::path(MOSSGROVE_SOURCE_DIR) / "tests/fixtures/fake-gateway.mjs",
                  gateway_dir() / "node_modules" / "openclaw" / "openclaw.mjs");
    std::ofstream(gateway_dir() / "behaviour.json") << plan.dump();
  }
  std::filesystem::path gateway_dir() const { return home.path() / "resources" / "gateway"; }
  // How many gateway processes the fake has seen start.
  int spawn_count() const {
    int n = 0;
    while (std::filesystem::exists(gateway_dir() / ("spawn-" + std::to_string(n) + ".json"))) ++n;
    return n;
  }

  static AppConfig default_config() {
    AppConfig config;
    config.gateway.auth.token = kToken;
    return config;
  }

  // Routes one call as the shell does; the call must be handled.
  PendingCall invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    PendingCall pending{promise->get_future(), std::make_shared<std::atomic<int>>(0)};
    auto answers = pending.answers;
    CommandCall call(name, std::move(args), [promise, answers](bool ok, std::string payload) {
      if (answers->fetch_add(1) == 0) promise->set_value(Reply{ok, std::move(payload)});
    });
    bool handled = invoke_handler(std::move(call), managed, runtime);
    EXPECT_TRUE(handled) << name;
    return pending;
  }

  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return invoke(name, std::move(args)).get();
  }

  std::filesystem::path state_dir() const { return home.state_dir(); }

  TempHome home;
  std::uint16_t port = 0;
  std::shared_ptr<RecordingAppHandle> app;
  std::shared_ptr<GatewayManager> manager;
  std::shared_ptr<AppState> state;
  ManagedState managed;
  // Last, so that its workers stop before anything they use goes away.
  Runtime runtime{4};
};

}  // namespace mossgrove::testing
