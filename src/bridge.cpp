// The bridge: its page script, envelope reading, caller check, plug-in routing
// and the one reply per call.
#include "bridge.h"

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "log_facade.h"
#include "secure_random.h"
#include "utf8.h"

namespace mossgrove {

namespace {

using nlohmann::json;

// Each refused call in handle() logs a warning through this logger before its reply goes out.
spdlog::logger& log() { return logging::logger("mossgrove_lib::shell"); }

// The token lives only in this closure: page scripts use it through invoke()
// and frames of other origins never see it.
constexpr const char* kTemplate = R"JS((() => {
  "use strict";
  if (window.__MOSSGROVE_SHELL__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[CHANNEL];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = TOKEN;
  const call = (command, args) =>
    post(JSON.stringify({ token, command, args: args === undefined ? {} : args })).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const listeners = new Map();
  const shell = {
    invoke: (command, args) => call(String(command), args),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      });
    },
    appVersion: () => call("plugin:app|version", {}),
    openUrl: (url) => call("plugin:opener|open_url", { url: String(url) }).then(() => undefined),
  };
  Object.defineProperty(shell, DISPATCH, {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.freeze(shell);
  Object.defineProperty(window, "__MOSSGROVE_SHELL__", { value: shell, enumerable: false });
})();
)JS";

// Resumes each search just past the inserted value, so a value that itself contains the key is
// never rescanned; for example, replacing "TOKEN" with a quoted hex text continues after the
// closing quote.
void replace(std::string& text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Plug-in "app": "version" resolves with the stored text, and any other command is rejected as not
// found.
class AppVersion final : public Plugin {
 public:
  explicit AppVersion(std::string version) : version_(std::move(version)) {}
  std::string name() const override { return "app"; }
  void invoke(const std::string& command, const json&, CommandCall call) override {
    if (command == "version") call.resolve(version_); else call.reject_not_found();
  }

 private:
  std::string version_;
};

// Holds the means to answer one call; sends its reply exactly once, and
// rejects the call if it is dropped unanswered.
class PendingReply {
 public:
  explicit PendingReply(Bridge::Send send) : send_(std::move(send)) {}
  // Runs when the last owner lets go without answering, which after handle() drops its own copy is
  // the callback inside the CommandCall, so the page always gets a reply.
  ~PendingReply() {
    if (!answered_.exchange(true)) deliver(false, "the command ended without an answer");
  }
  void answer(bool ok, std::string payload) {
    // The atomic exchange lets the first of answer() and the destructor send, even across threads;
    // any later answer is dropped silently.
    if (answered_.exchange(true)) return;
    deliver(ok, std::move(payload));
  }

 private:
  // Once marked answered, the reply must go out whatever happens here.
  void deliver(bool ok, const std::string& payload) noexcept {
    std::string text;
    try {
      // If encoding throws, the fixed text below still reaches the page, so the call is never left
      // without a reply.
      text = encode_reply(ok, payload);
    } catch (...) {
      text = R"({"ok":false,"error":"the answer could not be encoded"})";
    }
    send_(std::move(text));
  }

  Bridge::Send send_;
  std::atomic<bool> answered_{false};
};

// What a call message says about its caller and its command, read up to the
// point where its text stops being valid JSON (a lone surrogate in an
// argument, say): the bridge script writes the token and the command first.
struct CallHead {
  std::optional<std::string> token;
  std::optional<std::string> command;
};

// Only string members of the top-level object count: depth 1 excludes a "token" or "command" key
// nested inside args, which sits at depth 2.
CallHead read_call_head(const std::string& text) {
  struct Reader : json::json_sax_t {
    CallHead head;
    int depth = 0;
    std::string member;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
      if (depth == 1 && member == "token") head.token = value;
      if (depth == 1 && member == "command") head.command = value;
      return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t& k) override {
      if (depth == 1) member = k;
      return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } reader;
  // Non-strict, so text after the first value raises no error; the result is ignored because
  // stopping on an error is the expected way out.
  json::sax_parse(text, &reader, json::input_format_t::json, false);
  return reader.head;
}

}  // namespace

std::unique_ptr<Plugin> make_app_version_plugin(std::string version) {
  return std::make_unique<AppVersion>(std::move(version));
}

// Each placeholder becomes a JSON string literal, so the channel, token and dispatch key land
// quoted and escaped inside the script.
std::string bridge_script(const std::string& token) {
  std::string script = kTemplate;
  replace(script, "CHANNEL", json(kMessageChannel).dump());
  replace(script, "TOKEN", json(token).dump());
  replace(script, "DISPATCH", json(kDispatchKey).dump());
  return script;
}

std::string encode_reply(bool ok, const std::string& payload) {
  // A successful payload is already JSON text and is spliced in as is, so "42" gives
  // {"ok":true,"value":42}; only its UTF-8 is checked here.
  if (ok && is_valid_utf8(payload)) return "{\"ok\":true,\"value\":" + payload + "}";
  std::string error = ok ? "the command's answer is not valid UTF-8" : payload;
  // The replace handler turns invalid bytes in the error text into U+FFFD instead of throwing.
  return json{{"ok", false}, {"error", std::move(error)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Bridge::Bridge(std::string version, std::vector<std::unique_ptr<Plugin>> plugins, Router router)
    : token_(random_hex(32)), router_(std::move(router)) {
  // "app" is added first and route_plugin stops at the first name match, so a later plug-in also
  // named "app" is never reached.
  plugins_.push_back(make_app_version_plugin(std::move(version)));
  for (auto& plugin : plugins) plugins_.push_back(std::move(plugin));
}

Bridge::~Bridge() = default;

std::string Bridge::page_script() const { return bridge_script(token_); }

std::string Bridge::event_script(std::string_view event, const json& payload) {
  // The leading guard makes the script a no-op on a page without the shell; payload.dump() uses
  // the default strict handler and throws on a string that is not valid UTF-8.
  return "window.__MOSSGROVE_SHELL__&&window.__MOSSGROVE_SHELL__[" + json(kDispatchKey).dump() + "](" +
         json(std::string(event)).dump() + "," + payload.dump() + ");";
}

void Bridge::handle(const std::string& text, bool own_page, Send send) {
  // Created before any check so that every early return below still sends exactly one reply.
  auto pending = std::make_shared<PendingReply>(std::move(send));
  json message = json::parse(text, nullptr, false);
  CallHead head;
  if (message.is_object()) {
    if (auto t = message.find("token"); t != message.end() && t->is_string()) head.token = t->get<std::string>();
    if (auto c = message.find("command"); c != message.end() && c->is_string()) head.command = c->get<std::string>();
  } else if (message.is_discarded()) {
    // Invalid JSON is read again only for its head, so the refusal can name the command once the
    // token has matched.
    head = read_call_head(text);
  }
  // Only our page's main frame knows the token; the view must still show our page.
  if (!own_page || head.token != token_) {
    log().warn("refused a command call from outside the application's page");
    pending->answer(false, "command refused: the caller is not the application's page");
    return;
  }
  if (!message.is_object() || !head.command) {
    log().warn("refused a malformed command call");
    pending->answer(false, head.command ? "command " + *head.command + " refused: the call is not valid JSON"
                                        : std::string("command refused: the call is not valid JSON"));
    return;
  }
  std::string name = *head.command;
  // A missing or null args becomes {}; any other value, an array for instance, is passed on
  // unchanged.
  json args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();
  CommandCall call(name, std::move(args), [pending](bool ok, std::string payload) {
    pending->answer(ok, std::move(payload));
  });
  // From here the callback's capture is the only owner, so the pending reply ends with the
  // callback.
  pending.reset();

  if (name.rfind("plugin:", 0) == 0) {
    // Drops the 7-character prefix: "plugin:opener|open_url" becomes "opener|open_url".
    route_plugin(name.substr(7), std::move(call));
    return;
  }
  // A router that returns false has left the call untouched, so it can still be rejected here;
  // without a router every non-plugin call is rejected.
  if (!router_ || !router_(std::move(call))) call.reject_not_found();
}

void Bridge::route_plugin(const std::string& target, CommandCall call) {
  auto bar = target.find('|');
  std::string name = target.substr(0, bar);
  // Without '|', the whole target is the name and the command is empty: "app" reaches AppVersion
  // with "", which it rejects.
  std::string command = bar == std::string::npos ? "" : target.substr(bar + 1);
  for (auto& plugin : plugins_) {
    if (plugin->name() == name) {
      // Copied first because argument evaluation order is unspecified: reading call.args() in the
      // same call as std::move(call) could read a moved-from call.
      json args = call.args();
      plugin->invoke(command, args, std::move(call));
      return;
    }
  }
  call.reject_not_found();
}

}  // namespace mossgrove
