// The settings (`config.json` in the state directory): records, load and atomic save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mossgrove {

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

}  // namespace mossgrove
