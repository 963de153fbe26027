// The settings (`config.json` in the state directory): records, load and atomic
// save, and the gateway port and token derived from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace mossgrove {

inline constexpr std::uint16_t DEFAULT_GATEWAY_PORT = 18798;

// Gateway credentials; `token` is a secret.
struct AuthConfig {
  std::optional<std::string> token;
  bool operator==(const AuthConfig&) const = default;
};

// Gateway settings; `port` is only ever set by hand in config.json.
struct GatewayConfig {
  std::optional<std::uint16_t> port;
  AuthConfig auth;
  bool operator==(const GatewayConfig&) const = default;
};

// The chosen model provider; `api_key` is a secret.
struct ProviderConfig {
  std::string provider_type;
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_type;
  bool operator==(const ProviderConfig&) const = default;
};

// The whole settings record; a default-constructed one is the defaults.
struct AppConfig {
  std::optional<ProviderConfig> provider;
  GatewayConfig gateway;
  std::optional<std::string> setup_completed_at;  // JSON key "setupCompletedAt"
  bool operator==(const AppConfig&) const = default;
};

// What load_config found.
struct LoadedConfig {
  AppConfig config;
  // config.json exists but could not be read or parsed: the start-up save must not replace it.
  bool existing_file_unusable = false;
};

// Reads state_dir/config.json; any failure gives the defaults (a parse failure is logged).
LoadedConfig load_config();
// Moves config.json aside under a name of its own (file_io::set_aside), so that
// a save replaces nothing that could not be read; gives that name.
Result<std::filesystem::path> set_aside_config();
// Replaces config.json atomically (a new 0600 config.json.tmp.XXXXXX, fsync, rename, fsync of the folder).
Status save_config(const AppConfig& config);
// The record as compact JSON, keys in declared order, absent values as null.
std::string app_config_to_json(const AppConfig& config);
// Reads a ProviderConfig from a parsed value (object or 5-element array); errors carry no position.
Result<ProviderConfig> provider_config_from_json(const nlohmann::json& value);
// Reads an AppConfig from text; errors end with " at line L column C".
Result<AppConfig> app_config_from_text(std::string_view text);
// The pretty form written to config.json.
std::string app_config_to_pretty(const AppConfig& config);

// MOSSGROVE_GATEWAY_PORT when it is a plain 1..65535, else a stored non-zero port, else 18798.
std::uint16_t gateway_port(const AppConfig& config);
// The stored token if non-empty, else a new 32-hex-digit one stored into `config` (memory only).
std::string ensure_gateway_token(AppConfig& config);

}  // namespace mossgrove
