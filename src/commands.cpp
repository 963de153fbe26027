// The bodies of the page's commands and the router that hands each call its
// state.
#include "commands.h"

#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "gateway_manager.h"
#include "http_client.h"
#include "json_io.h"
#include "log_facade.h"
#include "openclaw_config.h"
#include "provider_constants.h"
#include "runtime.h"
#include "time_util.h"

namespace mossgrove {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every log line from the command bodies goes to this one named logger, so this file's messages
// can be told apart from those of other parts.
spdlog::logger& log() { return logging::logger("mossgrove_lib::commands"); }

// ---------------------------------------------------------------------------
// Argument reading

std::string args_error(std::string_view key, std::string_view command, std::string_view reason) {
  // Builds the full failure text of a bad argument: key `config` of command `save_provider_config`
  // with reason R gives "invalid args `config` for command `save_provider_config`: R".
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

// The reason repeats the command and key, so an absent `payload` on `sign_device_auth` reads
// "invalid args `payload` for command `sign_device_auth`: command sign_device_auth missing
// required key payload".
std::string missing_error(std::string_view key, std::string_view command) {
  std::string reason = "command ";
  reason += command;
  reason += " missing required key ";
  reason += key;
  return args_error(key, command, reason);
}

// Returns a pointer into `args`, not a copy, so it is valid only while `args` lives unchanged.
// When `args` is not an object (null, an array) every key reads as missing.
const json* find_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

namespace command_args {

// An absent key fails with the missing text. A key that is present but that json_io will not read
// as a string fails with json_io's reason, wrapped by args_error.
Result<std::string> required_text(const json& args, std::string_view key, std::string_view command) {
  const json* v = find_arg(args, key);
  if (!v) return fail(missing_error(key, command));
  std::string text;
  Status read = json_io::read_value(*v, [&](const json_io::In& in) { text = in.string(); });
  if (!read) return fail(args_error(key, command, read.error()));
  return text;
}

// An absent key is an empty optional, not an error. A present key goes through
// in.optional_string(), so json_io decides what counts as null.
Result<std::optional<std::string>> optional_text(const json& args, std::string_view key,
                                                 std::string_view command) {
  const json* v = find_arg(args, key);
  if (!v) return std::optional<std::string>{};
  std::optional<std::string> text;
  Status read = json_io::read_value(*v, [&](const json_io::In& in) { text = in.optional_string(); });
  if (!read) return fail(args_error(key, command, read.error()));
  return text;
}

// The record is read by provider_config_from_json, the same reader config_store uses for the
// provider in config.json, so the page and the file accept one shape.
Result<ProviderConfig> provider_config(const json& args, std::string_view key, std::string_view command) {
  const json* v = find_arg(args, key);
  if (!v) return fail(missing_error(key, command));
  auto read = provider_config_from_json(*v);
  if (!read) return fail(args_error(key, command, read.error()));
  return std::move(read).value();
}

}  // namespace command_args

// ---------------------------------------------------------------------------
// Key check

ProviderEndpoints ProviderEndpoints::public_hosts() {
  // Aggregate initialization is positional: this list must stay in the struct's field order
  // (anthropic, openai, google, moonshot), or hosts would be silently swapped.
  return ProviderEndpoints{
      std::string(provider_constants::kAnthropicApi),
      std::string(provider_constants::kOpenAiApi),
      std::string(provider_constants::kGoogleGenerativeLanguageApi),
      std::string(provider_constants::kMoonshotApi),
  };
}

namespace {

// One request plus the statuses that count as an accepted key. Any other status makes the check
// answer false; examples are 401 and 500.
struct Probe {
  HttpRequest request;
  std::vector<long> accepted;
};

// For model `m` the result is
// {"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]}; quotes and backslashes
// in the id come out escaped.
std::string messages_probe_body(const std::string& model) {
  // The model id is the only variable part; writing it as a JSON string keeps
  // the body valid whatever it holds.
  return R"({"model":)" + json(model).dump(-1, ' ', false, json::error_handler_t::replace) +
         R"(,"max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
}

// A fixed body naming no model, because the google probe puts the model in its URL.
constexpr std::string_view kGeminiProbeBody = R"({"contents":[{"parts":[{"text":"hi"}]}]})";
// Sent as the anthropic-version header by both the anthropic probe and the anthropic-compatible
// custom probe.
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Only the named anthropic probe uses this model; custom probes use the caller's model id, or
// "test".
constexpr std::string_view kAnthropicProbeModel = "claude-sonnet-4-20250514";

// Chooses the request shape by exact, case-sensitive match on `check.provider`. An unknown
// provider, or a custom one without a base URL, fails here, before any request is sent.
Result<Probe> build_probe(const KeyCheck& check, const ProviderEndpoints& endpoints) {
  Probe probe;
  HttpRequest& req = probe.request;
  const std::string& key = check.api_key;
  if (check.provider == "anthropic") {
    req.method = "POST";
    req.url = endpoints.anthropic + "/v1/messages";
    req.headers = {{"x-api-key", key},
                   {"anthropic-version", std::string(kAnthropicVersion)},
                   {"content-type", "application/json"}};
    req.body = messages_probe_body(std::string(kAnthropicProbeModel));
    // A 400 counts as accepted alongside 200, so only other statuses report this key as refused.
    probe.accepted = {200, 400};
  } else if (check.provider == "openai" || check.provider == "moonshot") {
    req.method = "GET";
    // openai and moonshot share a GET of /v1/models with a bearer token; they differ only in host.
    req.url = (check.provider == "openai" ? endpoints.openai : endpoints.moonshot) + "/v1/models";
    req.headers = {{"Authorization", "Bearer " + key}};
    probe.accepted = {200};
  } else if (check.provider == "google") {
    req.method = "POST";
    req.url = endpoints.google + "/v1beta/models/gemini-pro:generateContent?key=" + key;
    req.headers = {{"content-type", "application/json"}};
    req.body = std::string(kGeminiProbeBody);
    probe.accepted = {200, 400};
  } else if (check.provider == "custom") {
    if (!check.base_url) return fail("Custom provider requires a base URL");
    std::string base = *check.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Any api_type other than exactly "anthropic-compatible" takes the chat-completions path, and
    // so does an absent one.
    const std::string api_type = check.api_type.value_or("openai-compatible");
    const std::string model = check.model_id.value_or("test");
    req.method = "POST";
    if (api_type == "anthropic-compatible") {
      req.url = base + "/messages";
      req.headers = {{"x-api-key", key},
                     {"anthropic-version", std::string(kAnthropicVersion)},
                     {"content-type", "application/json"}};
    } else {
      req.url = base + "/chat/completions";
      req.headers = {{"Authorization", "Bearer " + key}, {"content-type", "application/json"}};
    }
    req.body = messages_probe_body(model);
    probe.accepted = {200, 400};
  } else {
    return fail("unknown provider: " + check.provider);
  }
  return probe;
}

}  // namespace

Task<Result<bool>> verify_api_key(KeyCheck check, ProviderEndpoints endpoints,
                                  std::chrono::milliseconds limit) {
  // A client of its own for every check: nothing is shared between calls.
  auto client =
      HttpClient::create(HttpClientOptions{.limit = HttpClientOptions::Limit::UntilHead, .timeout = limit});
  if (!client) co_return fail("failed to create HTTP client: " + client.error());
  // A failure to create the client, to build the probe or to send it is returned as an error. A
  // response that arrives with an unaccepted status is returned as `false`, so the page can tell a
  // refused key from a failed check.
  auto probe = build_probe(check, endpoints);
  if (!probe) co_return fail(probe.error());
  auto response = co_await client->send(std::move(probe->request));
  if (!response) co_return fail("网络连接失败: " + response.error());
  // Exact match against any listed status: the anthropic probe answering 400 gives true, and 401
  // gives false.
  for (long code : probe->accepted)
    if (response->status == code) co_return true;
  co_return false;
}

// ---------------------------------------------------------------------------
// The command bodies

namespace {

using Answer = Result<std::string>;  // compact JSON on success
using Body = std::function<Task<Answer>(const json& args, AppState& state, const std::string& name)>;
// A command that does not touch the application state, so it also runs without one.
using StatelessBody = std::function<Task<Answer>(const json& args, const std::string& name)>;

// Only one of the two members is set, by whichever constructor ran. answer_of tests stateless_body
// first; a Command built from a Body leaves it empty and falls through to the state lookup.
struct Command {
  Body body;
  StatelessBody stateless_body;
  Command(Body b) : body(std::move(b)) {}
  Command(StatelessBody b) : stateless_body(std::move(b)) {}
};

// The success answer of commands with nothing to return: the compact JSON literal, passed as is to
// resolve_encoded.
const std::string kNull = "null";

std::string json_bool(bool b) { return b ? "true" : "false"; }

// Encodes any string as a JSON string literal. Bytes that are not UTF-8 become U+FFFD instead of
// throwing, as in CommandCall::resolve.
std::string json_text(std::string_view s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The gateway state as the read-only commands see it: one attempt at the
// state lock, "Starting" while anyone else holds it.
GatewayState peek_gateway_state(GatewayManager& manager) {
  // Never waits: while anyone holds the lock, the answer is Starting, whatever the stored state
  // is.
  auto state = manager.state().try_lock();
  if (!state) return GatewayState::Starting;
  return **state;
}

// A failure can only be logged, because the call that scheduled this restart has already been
// answered. The parameter keeps the manager alive until the restart ends.
Task<void> background_gateway_restart(std::shared_ptr<GatewayManager> manager) {
  Status restarted = co_await manager->restart();
  if (!restarted) log().warn("background gateway restart failed: {}", restarted.error());
}

// -- settings and setup

Task<Answer> get_config(const json&, AppState& state, const std::string&) {
  // The settings are copied under the lock and encoded after it is released, so JSON encoding
  // never holds the lock.
  AppConfig copy;
  {
    auto settings = co_await state.app_config.lock();
    copy = *settings;
  }
  co_return app_config_to_json(copy);
}

Task<Answer> save_provider_config(const json& args, AppState& state, const std::string& name) {
  auto config = command_args::provider_config(args, "config", name);
  if (!config) co_return fail(config.error());

  Status saved;
  {
    // Held across both writes, so two calls never interleave their files.
    auto settings = co_await state.app_config.lock();
    // The openclaw file is written first; if that fails, neither the in-memory settings nor
    // config.json are touched.
    Status written = write_openclaw_config(*config);
    if (!written) co_return fail(written.error());
    settings->provider = std::move(config).value();
    saved = save_config(*settings);
  }
  if (!saved) co_return fail(saved.error());
  log().info("provider config saved (gateway will start on setup completion)");
  co_return kNull;
}

Task<Answer> is_setup_complete(const json&, AppState& state, const std::string&) {
  bool complete;
  {
    auto settings = co_await state.app_config.lock();
    const auto& stamp = settings->setup_completed_at;
    // A stamp that is present but empty counts as not complete, the same as an absent one.
    complete = stamp.has_value() && !stamp->empty();
  }
  co_return json_bool(complete);
}

Task<Answer> complete_setup(const json&, AppState& state, const std::string&) {
  Status saved;
  {
    auto settings = co_await state.app_config.lock();
    // Each call overwrites the stamp with the current time and saves it, and each successful call
    // schedules another restart.
    settings->setup_completed_at = now_rfc3339_utc();
    saved = save_config(*settings);
  }
  if (!saved) co_return fail(saved.error());
  log().info("setup complete — scheduling gateway restart");
  // Detached with its own reference to the manager; the answer does not wait.
  spawn_detached(co_await current_executor(), background_gateway_restart(state.manager));
  co_return kNull;
}

// -- gateway and device

Task<Answer> get_gateway_state(const json&, AppState& state, const std::string&) {
  co_return json_text(state_name(peek_gateway_state(*state.manager)));
}

Task<Answer> get_gateway_info(const json&, AppState& state, const std::string&) {
  GatewayManager& manager = *state.manager;
  // ordered_json keeps the keys in insertion order: port, token, state, start_error. start_error
  // is always present and is null when there is none.
  ordered_json info;
  info["port"] = manager.port();
  info["token"] = manager.token();
  info["state"] = state_name(peek_gateway_state(manager));
  // Why the gateway is not up, for a page that was not there to hear it.
  if (auto error = manager.start_error()) info["start_error"] = *error;
  else info["start_error"] = nullptr;
  co_return info.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Calls the given member through a member pointer on its own shared_ptr, which keeps the manager
// alive across the await. Success maps to null, and failure maps to its text.
Task<Answer> manager_operation(std::shared_ptr<GatewayManager> manager, Task<Status> (GatewayManager::*op)()) {
  Status done = co_await ((*manager).*op)();
  if (!done) co_return fail(done.error());
  co_return kNull;
}

Task<Answer> start_gateway(const json&, AppState& state, const std::string&) {
  co_return co_await manager_operation(state.manager, &GatewayManager::start);
}
Task<Answer> stop_gateway(const json&, AppState& state, const std::string&) {
  co_return co_await manager_operation(state.manager, &GatewayManager::stop);
}
Task<Answer> restart_gateway(const json&, AppState& state, const std::string&) {
  co_return co_await manager_operation(state.manager, &GatewayManager::restart);
}

Task<Answer> get_device_info(const json&, AppState& state, const std::string&) {
  const DeviceIdentity& identity = state.identity;
  ordered_json info;
  info["device_id"] = identity.device_id;
  info["public_key"] = identity.public_key;
  // Unlike the other encoders here, this dump uses the default strict handler. An id or key that
  // is not UTF-8 would throw, and run_command turns that into a rejection.
  co_return info.dump();
}

Task<Answer> sign_device_auth(const json& args, AppState& state, const std::string& name) {
  auto payload = command_args::required_text(args, "payload", name);
  if (!payload) co_return fail(payload.error());
  // Pure Ed25519 over the payload's bytes exactly as received.
  auto signature = state.identity.signing_key.sign(*payload);
  // The signature goes back as unpadded base64url text inside a JSON string.
  co_return json_text(base64url_no_pad(signature));
}

Task<Answer> verify_api_key_command(const json& args, const std::string& name) {
  // All five arguments are read and checked before any field is filled: the first bad one fails
  // the call, and no request is sent. The keys are camelCase, e.g. `apiKey`.
  KeyCheck check;
  auto provider = command_args::required_text(args, "provider", name);
  if (!provider) co_return fail(provider.error());
  auto api_key = command_args::required_text(args, "apiKey", name);
  if (!api_key) co_return fail(api_key.error());
  auto base_url = command_args::optional_text(args, "baseUrl", name);
  if (!base_url) co_return fail(base_url.error());
  auto api_type = command_args::optional_text(args, "apiType", name);
  if (!api_type) co_return fail(api_type.error());
  auto model_id = command_args::optional_text(args, "modelId", name);
  if (!model_id) co_return fail(model_id.error());
  check.provider = std::move(provider).value();
  check.api_key = std::move(api_key).value();
  check.base_url = std::move(base_url).value();
  check.api_type = std::move(api_type).value();
  check.model_id = std::move(model_id).value();

  // Uses the public hosts and the 15000 ms limit, the defaults.
  Result<bool> accepted = co_await verify_api_key(std::move(check));
  if (!accepted) co_return fail(accepted.error());
  // A refused key is a success answer of false, not a rejection.
  co_return json_bool(*accepted);
}

const std::unordered_map<std::string_view, Command>& command_table() {
  // A function-local static, built once on first use. Its keys are string_views of string
  // literals, so they live as long as the program.
  static const std::unordered_map<std::string_view, Command> table = {
      {"get_config", Body(get_config)},
      {"save_provider_config", Body(save_provider_config)},
      {"is_setup_complete", Body(is_setup_complete)},
      {"complete_setup", Body(complete_setup)},
      {"get_device_info", Body(get_device_info)},
      {"sign_device_auth", Body(sign_device_auth)},
      {"get_gateway_state", Body(get_gateway_state)},
      {"get_gateway_info", Body(get_gateway_info)},
      {"start_gateway", Body(start_gateway)},
      {"stop_gateway", Body(stop_gateway)},
      {"restart_gateway", Body(restart_gateway)},
      {"verify_api_key", StatelessBody(verify_api_key_command)},
  };
  return table;
}

// The one place that looks up the application state for the bodies.
Task<Answer> answer_of(const Command& command, const CommandCall& call, const ManagedState& managed) {
  // Stateless commands are answered before the state lookup, so verify_api_key works even when no
  // AppState is registered.
  if (command.stateless_body) co_return co_await command.stateless_body(call.args(), call.name());
  // The shared_ptr held here keeps the state alive until the body finishes.
  std::shared_ptr<AppState> state = managed.get<AppState>();
  if (!state)
    co_return fail("state not managed for field `state` on command `" + call.name() +
                   "`. The application state must be registered before commands are handled");
  co_return co_await command.body(call.args(), *state, call.name());
}

// The coroutine frame owns `call`. `command` points into the static table. `managed` must outlive
// the task, as the router's contract requires.
Task<void> run_command(CommandCall call, const Command* command, const ManagedState* managed) {
  try {
    Answer answer = co_await answer_of(*command, call, *managed);
    if (answer)
      call.resolve_encoded(std::move(answer).value());
    else
      call.reject(answer.error());
  } catch (const std::exception& e) {
    // A body that throws must still answer: the page would otherwise wait forever.
    call.reject(std::string("command ") + call.name() + " failed: " + e.what());
  }
}

}  // namespace

bool invoke_handler(CommandCall&& call, const ManagedState& managed, Runtime& runtime) {
  const auto& table = command_table();
  // The lookup reads call.name() before any move. On a miss, `call` is never moved from, so the
  // caller can still reject it.
  auto it = table.find(call.name());
  if (it == table.end()) return false;
  // Only spawned here; the answer comes later, from run_command.
  runtime.spawn(run_command(std::move(call), &it->second, &managed));
  return true;
}

}  // namespace mossgrove
