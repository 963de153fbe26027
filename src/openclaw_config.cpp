// Writing openclaw.json from the chosen provider.
#include "openclaw_config.h"

#include <filesystem>

#include "file_io.h"
#include "json_io.h"
#include "log_facade.h"
#include "paths.h"
#include "provider_constants.h"
#include "utf8.h"

namespace mossgrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::openclaw_config"); }

// operator[] adds a null entry for a missing key. Any non-object value found there, null included,
// is replaced by an empty object and its old content is lost.
json& object_at(json& parent, const char* key) {
  json& child = parent[key];
  if (!child.is_object()) child = json::object();
  return child;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not rewritten
// again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// Every model gets the same 128000-token context and output limit, zero costs and text-only input.
json model_entry(const std::string& id, const std::string& name, bool reasoning) {
  json m = json::object();
  m["contextWindow"] = 128000;
  m["cost"] = json{{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}};
  m["id"] = id;
  m["input"] = json::array({"text"});
  m["maxTokens"] = 128000;
  m["name"] = name;
  m["reasoning"] = reasoning;
  return m;
}

// Only this provider's entry is replaced; other entries under models.providers are kept. The
// default primary model is always overwritten.
void upsert_model_provider(json& root, const std::string& provider_id, const std::string& base_url,
                           const std::string& api, const std::string& api_key, json models,
                           const std::string& primary) {
  json& providers = object_at(object_at(root, "models"), "providers");
  json p = json::object();
  p["api"] = api;
  p["apiKey"] = api_key;
  p["baseUrl"] = base_url;
  p["models"] = std::move(models);
  providers[provider_id] = std::move(p);
  object_at(object_at(object_at(root, "agents"), "defaults"), "model")["primary"] = primary;
}

std::string custom_provider_id(const std::string& base_url) {
  std::string host = base_url;
  while (!host.empty() && host.back() == '/') host.pop_back();
  replace_all(host, "https://", "");
  replace_all(host, "http://", "");
  if (auto slash = host.find('/'); slash != std::string::npos) host.erase(slash);
  for (char& c : host)
    if (c == '.' || c == ':') c = '-';
  return "custom-" + host;
}

std::optional<json> build_openclaw_config(const ProviderConfig& provider, const std::string& workspace) {
  json root = json::object();
  const std::string& type = provider.provider_type;
  // Both DeepSeek models are listed; the chat model, not the reasoner, becomes the default.
  if (type == "deepseek") {
    json models = json::array({model_entry("deepseek-reasoner", "deepseek-reasoner (Custom Provider)", true),
                               model_entry("deepseek-chat", "deepseek-chat (Custom Provider)", false)});
    upsert_model_provider(root, "deepseek", std::string(provider_constants::kDeepSeekBaseUrl), "openai-completions",
                          provider.api_key, std::move(models), "deepseek/deepseek-chat");
  } else if (type == "custom") {
    // Without a base URL or model, this yields the id "custom-localhost-8080" and the primary
    // reference "custom-localhost-8080/default".
    const std::string base = provider.base_url.value_or("http://localhost:8080");
    const std::string id = custom_provider_id(base);
    const std::string model = provider.model.value_or("default");
    // Only the exact value "anthropic-compatible" selects the Anthropic message API. An absent or
    // any other api_type falls back to OpenAI completions.
    const std::string api =
        provider.api_type == std::optional<std::string>("anthropic-compatible") ? "anthropic-messages"
                                                                                : "openai-completions";
    upsert_model_provider(root, id, base, api, provider.api_key,
                          json::array({model_entry(model, model + " (Custom Provider)", false)}), id + "/" + model);
  } else if (type == "openai") {
    // OpenAI's own provider is built into the gateway: it takes the key from OPENAI_API_KEY
    // (set through the file's env block), the profile names the key mode, and the model
    // references go into the agents' model allow-list.
    object_at(object_at(root, "auth"), "profiles")["openai"] = json{{"provider", "openai"}, {"mode", "api_key"}};
    object_at(object_at(root, "env"), "vars")["OPENAI_API_KEY"] = provider.api_key;
    json& defaults = object_at(object_at(root, "agents"), "defaults");
    object_at(defaults, "model")["primary"] = "openai/gpt-5.4";
    json& allowed = object_at(defaults, "models");
    for (const char* ref : {"openai/gpt-5.4", "openai/gpt-5.4-pro", "openai/gpt-5.3-codex"}) allowed[ref] = json::object();
  } else {
    // The caller treats nullopt as "nothing to write" and succeeds without touching the file.
    return std::nullopt;
  }

  // All three known providers share this tail: the workspace path and the gateway's local loopback
  // defaults.
  object_at(object_at(root, "agents"), "defaults")["workspace"] = workspace;
  json& gateway = object_at(root, "gateway");
  if (!gateway.contains("mode")) gateway["mode"] = "local";
  if (!gateway.contains("bind")) gateway["bind"] = "loopback";
  return root;
}

Status write_openclaw_config(const ProviderConfig& provider) {
  auto dir_r = state_dir();
  if (!dir_r) return fail(dir_r.error());
  const fs::path dir = *dir_r;
  const fs::path path = dir / "openclaw.json";

  // The folder comes first, also for a provider that writes nothing.
  if (int err = file_io::create_private_dir(dir); err != 0)
    return fail("failed to create ~/.mossgrove/: " + os_error_text(err));
  std::string workspace = (dir / "workspace").string();
  // When the path has bytes that are not valid UTF-8, the dump replaces them with U+FFFD. Parsing
  // that back yields a valid string, so to_pretty, which fails only on invalid UTF-8, cannot fail
  // because of the workspace path.
  if (!is_valid_utf8(workspace)) {
    const std::string quoted = json(workspace).dump(-1, ' ', false, json::error_handler_t::replace);
    workspace = json::parse(quoted).get<std::string>();
  }
  auto value = build_openclaw_config(provider, workspace);
  // An unknown provider type is logged at info level, not warned about, and still returns success.
  if (!value) {
    log().info("unknown provider type '{}', skipping openclaw sync", provider.provider_type);
    return {};
  }
  auto text = json_io::to_pretty(*value);
  if (!text) return fail("failed to serialize openclaw config: " + text.error());
  // Each label prefixes the OS error of the step that failed, so a failure names the step.
  Status saved = file_io::save_private_file(path, *text,
                                            {.create_dir = "failed to create ~/.mossgrove/: ",
                                             .create_temp = "failed to create the temporary file of openclaw.json: ",
                                             .write_temp = "failed to write openclaw.json: ",
                                             .sync_temp = "failed to sync openclaw.json: ",
                                             .rename_temp = "failed to rename the new openclaw.json into place: "});
  // The sync is logged only on success; a failure is returned unlogged for the caller to report.
  if (saved) log().info("synced provider config to {}", quoted_path(path));
  return saved;
}

}  // namespace mossgrove
