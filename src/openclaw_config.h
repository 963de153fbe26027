// The gateway's configuration file, openclaw.json in the state directory, generated
// whole from the chosen provider.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config_store.h"
#include "result.h"

namespace mossgrove {

// Builds and atomically replaces state_dir/openclaw.json (0600); unknown provider types write nothing.
Status write_openclaw_config(const ProviderConfig& provider);
// The whole file content for `provider`, or nullopt for a provider type that has none.
std::optional<nlohmann::json> build_openclaw_config(const ProviderConfig& provider, const std::string& workspace);
// Puts one provider under models.providers and sets agents.defaults.model.primary.
void upsert_model_provider(nlohmann::json& root, const std::string& provider_id, const std::string& base_url,
                           const std::string& api, const std::string& api_key, nlohmann::json models,
                           const std::string& primary);
// One model object of a provider.
nlohmann::json model_entry(const std::string& id, const std::string& name, bool reasoning);
// The provider id that a "custom" base URL gives, e.g. "custom-localhost-8080".
std::string custom_provider_id(const std::string& base_url);

}  // namespace mossgrove
