// The page's twelve commands: the state they share, the router that the shell
// calls on its main thread for every command call, the reading of their
// arguments, and the API key check against the model providers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_mutex.h"
#include "command_call.h"
#include "config_store.h"
#include "device_identity.h"
#include "managed_state.h"
#include "result.h"
#include "task.h"

namespace mossgrove {

class GatewayManager;
class Runtime;

// The managed state of the commands: one per process, built by the start-up
// hook and looked up by its type.
struct AppState {
  AppState(AppConfig config, std::shared_ptr<GatewayManager> manager, DeviceIdentity identity)
      : app_config(std::move(config)), manager(std::move(manager)), identity(std::move(identity)) {}

  // The in-memory settings behind the settings lock: the copy that the
  // commands read, change and save.
  AsyncMutexed<AppConfig> app_config;
  std::shared_ptr<GatewayManager> manager;
  const DeviceIdentity identity;  // never changes after start-up; read without a lock
  // Where start-up kept a config.json it could not read; set before the state
  // is shared, read without a lock.
  std::optional<std::filesystem::path> config_kept_at;
};

// The router. On an exact, case-sensitive match of one of the twelve command
// names it moves `call` into a new detached task on `runtime` and returns true
// at once; the task answers the call exactly once. Otherwise it returns false
// and leaves `call` untouched, for the caller to reject as not found.
// `managed` must outlive every task started here.
bool invoke_handler(CommandCall&& call, const ManagedState& managed, Runtime& runtime);

// Reading of declared arguments. A failure is the text that the call fails
// with; it names the key and the command.
namespace command_args {
Result<std::string> required_text(const nlohmann::json& args, std::string_view key, std::string_view command);
// Absent and null both mean absent.
Result<std::optional<std::string>> optional_text(const nlohmann::json& args, std::string_view key,
                                                 std::string_view command);
Result<ProviderConfig> provider_config(const nlohmann::json& args, std::string_view key,
                                       std::string_view command);
}  // namespace command_args

// Where the four named key probes go: scheme and host (and port), no
// trailing slash. Tests point them at local servers.
struct ProviderEndpoints {
  std::string anthropic;
  std::string openai;
  std::string google;
  std::string moonshot;
  static ProviderEndpoints public_hosts();
};

// The arguments of `verify_api_key`.
struct KeyCheck {
  std::string provider;
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> api_type;
  std::optional<std::string> model_id;
};

inline constexpr std::chrono::milliseconds kKeyCheckLimit{15000};

// Sends the one probe request for `check` and judges its status: true when the
// provider accepted the key. Waits at most `limit` for the response head.
Task<Result<bool>> verify_api_key(
    KeyCheck check, ProviderEndpoints endpoints = ProviderEndpoints::public_hosts(),
    std::chrono::milliseconds limit = kKeyCheckLimit);

}  // namespace mossgrove
