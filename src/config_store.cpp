// Reading and saving config.json, and the gateway port and token taken from it.
#include "config_store.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "file_io.h"
#include "json_io.h"
#include "log_facade.h"
#include "paths.h"
#include "secure_random.h"
#include "utf8.h"

namespace mossgrove {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Every log line of the config store goes to this one named logger.
spdlog::logger& log() { return logging::logger("mossgrove_lib::config_store"); }

// An absent optional becomes JSON null, so every optional key is written, never omitted.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json to_ordered(const ProviderConfig& p) {
  ordered_json o = ordered_json::object();
  o["provider_type"] = p.provider_type;
  o["api_key"] = p.api_key;
  o["model"] = opt(p.model);
  o["base_url"] = opt(p.base_url);
  o["api_type"] = opt(p.api_type);
  return o;
}

// Yields {"provider":…,"gateway":{"port":…,"auth":{"token":…}},"setupCompletedAt":…}, with
// provider null when absent; ordered_json keeps this order in the file and in the page's copy.
ordered_json to_ordered(const AppConfig& c) {
  ordered_json auth = ordered_json::object();
  auth["token"] = opt(c.gateway.auth.token);
  ordered_json gateway = ordered_json::object();
  gateway["port"] = c.gateway.port ? ordered_json(*c.gateway.port) : ordered_json(nullptr);
  gateway["auth"] = std::move(auth);
  ordered_json o = ordered_json::object();
  o["provider"] = c.provider ? to_ordered(*c.provider) : ordered_json(nullptr);
  o["gateway"] = std::move(gateway);
  o["setupCompletedAt"] = opt(c.setup_completed_at);
  return o;
}

void read_provider(const json_io::In& in, ProviderConfig& p) {
  const json_io::Field fields[] = {
      {"provider_type", true, [&](const json_io::In& v) { p.provider_type = v.string(); }},
      {"api_key", true, [&](const json_io::In& v) { p.api_key = v.string(); }},
      {"model", false, [&](const json_io::In& v) { p.model = v.optional_string(); }},
      {"base_url", false, [&](const json_io::In& v) { p.base_url = v.optional_string(); }},
      {"api_type", false, [&](const json_io::In& v) { p.api_type = v.optional_string(); }},
  };
  in.record("ProviderConfig", fields);
}

void read_auth(const json_io::In& in, AuthConfig& a) {
  const json_io::Field fields[] = {
      {"token", false, [&](const json_io::In& v) { a.token = v.optional_string(); }},
  };
  in.record("AuthConfig", fields);
}

void read_gateway(const json_io::In& in, GatewayConfig& g) {
  const json_io::Field fields[] = {
      {"port", false,
       [&](const json_io::In& v) {
         // A null port clears it. A number is read with an upper bound of 65535 before it is
         // narrowed to 16 bits.
         if (v.is_null()) g.port.reset();
         else g.port = static_cast<std::uint16_t>(v.unsigned_int(65535, "u16"));
       }},
      {"auth", true, [&](const json_io::In& v) { read_auth(v, g.auth); }},
  };
  in.record("GatewayConfig", fields);
}

void read_app_config(const json_io::In& in, AppConfig& c) {
  const json_io::Field fields[] = {
      {"provider", false,
       [&](const json_io::In& v) {
         // A saved null provider reads back as absent, matching what to_ordered writes.
         if (v.is_null()) {
           c.provider.reset();
           return;
         }
         // The record is read into a fresh ProviderConfig and assigned only after read_provider
         // returns.
         ProviderConfig p;
         read_provider(v, p);
         c.provider = std::move(p);
       }},
      {"gateway", true, [&](const json_io::In& v) { read_gateway(v, c.gateway); }},
      {"setupCompletedAt", false, [&](const json_io::In& v) { c.setup_completed_at = v.optional_string(); }},
  };
  in.record("AppConfig", fields);
}

// Accepts an optional '+' then one or more ASCII digits forming 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view v) {
  // "+8080" gives 8080 and "008080" gives 8080. "", "+", "0", "-1", "80a" and "65536" give
  // nullopt. The check after each digit stops long inputs such as "99999999999" at 99999, before
  // the counter can overflow.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

Result<AppConfig> app_config_from_text(std::string_view text) {
  AppConfig c;
  auto st = json_io::read_text(text, [&](const json_io::In& in) { read_app_config(in, c); });
  if (!st) return fail(st.error());
  return c;
}

std::string app_config_to_pretty(const AppConfig& config) {
  // Only strings that are not UTF-8 could fail; the records never hold such text from JSON.
  auto text = json_io::to_pretty(to_ordered(config));
  return text ? *text : std::string();
}

LoadedConfig load_config() {
  LoadedConfig out;
  auto dir = state_dir();
  // With no state dir, the defaults come back and the file is not reported unusable.
  if (!dir) return out;
  const fs::path path = *dir / "config.json";

  std::string text;
  if (file_io::read_whole_file(path, text) != 0) {
    struct stat st{};
    // A failed read is unusable unless lstat reports that nothing is at the path. A missing file
    // gives plain defaults, while a permission error or a dangling link marks the file unusable.
    out.existing_file_unusable = !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
    return out;
  }
  // Text that is not UTF-8 is refused before it reaches the JSON parser.
  if (!is_valid_utf8(text)) {
    out.existing_file_unusable = true;
    return out;
  }
  auto parsed = app_config_from_text(text);
  if (!parsed) {
    // Only this case is logged; the read and UTF-8 failures above only set the flag.
    log().warn("Failed to parse config file {}, using defaults: {}", path.string(), parsed.error());
    out.existing_file_unusable = true;
    return out;
  }
  out.config = std::move(parsed).value();
  return out;
}

Result<fs::path> set_aside_config() {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / "config.json";
  fs::path aside;
  // On success, set_aside fills `aside` with the path the file now has.
  if (int err = file_io::set_aside(path, aside); err != 0)
    return fail("failed to set aside " + quoted_path(path) + ": " + os_error_text(err));
  return aside;
}

Status save_config(const AppConfig& config) {
  auto dir_r = state_dir();
  if (!dir_r) return fail(dir_r.error());
  const fs::path dir = *dir_r;
  const fs::path path = dir / "config.json";
  auto text = json_io::to_pretty(to_ordered(config));
  if (!text) return fail("failed to serialize config: " + text.error());
  // Each label prefixes the OS error of its step, so a failure names the step that failed.
  return file_io::save_private_file(
      path, *text,
      {.create_dir = "failed to create config dir " + dir.string() + ": ",
       .create_temp = "failed to create temp config file: ",
       .write_temp = "failed to write temp config file: ",
       .sync_temp = "failed to sync temp config file: ",
       .rename_temp = "failed to rename temp config to " + path.string() + ": "});
}

std::string app_config_to_json(const AppConfig& config) {
  // An empty string on failure, not an error.
  auto text = json_io::to_compact(to_ordered(config));
  return text ? *text : std::string();
}

Result<ProviderConfig> provider_config_from_json(const nlohmann::json& value) {
  ProviderConfig p;
  auto st = json_io::read_value(value, [&](const json_io::In& in) { read_provider(in, p); });
  if (!st) return fail(st.error());
  return p;
}

std::uint16_t gateway_port(const AppConfig& config) {
  // The environment variable wins, but only when parse_port accepts it: "abc" or "0" falls through
  // to the file. A port of 0 in the file also counts as unset, which leads to the default.
  if (const char* env = std::getenv("MOSSGROVE_GATEWAY_PORT")) {
    if (auto port = parse_port(env)) return *port;
  }
  if (config.gateway.port && *config.gateway.port != 0) return *config.gateway.port;
  return DEFAULT_GATEWAY_PORT;
}

std::string ensure_gateway_token(AppConfig& config) {
  auto& token = config.gateway.auth.token;
  // An empty token is replaced like a missing one. Only the in-memory config changes; nothing is
  // saved here.
  if (token && !token->empty()) return *token;
  token = random_hex(16);
  return *token;
}

}  // namespace mossgrove
