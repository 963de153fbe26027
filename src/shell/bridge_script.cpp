/*
 * Builds the page's bridge script by filling three placeholders in a fixed JavaScript template
 * with JSON-encoded strings: the message channel's name, the per-run token and the dispatch
 * property's name. The script installs a frozen, non-enumerable window.__MOSSGROVE_SHELL__ whose
 * invoke() posts {token, command, args} as JSON text through the WebKit message handler, then
 * resolves with answer.value or throws answer.error. listen() keeps a set of handlers per event,
 * which the native side reaches by calling the dispatch property. The script does nothing when the
 * object already exists or the channel is absent.
 */
#include "shell/bridge_script.h"

#include <nlohmann/json.hpp>

namespace mossgrove::shell {

namespace {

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

void replace(std::string& text, const std::string& key, const std::string& value) {
  // Searching resumes past the inserted value, so a value that itself contains the key is not
  // rewritten again; replacing TOKEN with "TOKEN" ends after one substitution.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

}  // namespace

std::string bridge_script(const std::string& token) {
  std::string script = kTemplate;
  // dump() yields a quoted, escaped JavaScript string literal, so quotes or backslashes in a value
  // cannot end the literal early.
  replace(script, "CHANNEL", nlohmann::json(kMessageChannel).dump());
  replace(script, "TOKEN", nlohmann::json(token).dump());
  replace(script, "DISPATCH", nlohmann::json(kDispatchKey).dump());
  return script;
}

}  // namespace mossgrove::shell
