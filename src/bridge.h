// The page–native bridge, free of any window toolkit: the script that gives
// the page `window.__MOSSGROVE_SHELL__`, the per-run secret that marks our
// page's calls, the call envelope, the plug-in table and the one reply each
// call gets. The shell only carries its texts to and from the web view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command_call.h"

namespace mossgrove {

// The script message channel the page posts its calls to.
inline constexpr const char* kMessageChannel = "mossgrove";
// The property through which the native side hands events to the page.
inline constexpr const char* kDispatchKey = "__dispatch";

// A plug-in answers the calls addressed to it ("plugin:<name>|<command>");
// those calls never reach the command router.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Answers one call addressed to this plug-in.
  virtual void invoke(const std::string& command, const nlohmann::json& args, CommandCall call) = 0;
};

// The plug-in "app", whose one command "version" answers `version`.
std::unique_ptr<Plugin> make_app_version_plugin(std::string version);

// The script that defines `window.__MOSSGROVE_SHELL__` before any of the
// page's own scripts run; `token` is the per-run secret.
std::string bridge_script(const std::string& token);

// The reply text the bridge script unpacks: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Never throws for bad bytes: an error text that
// is not UTF-8 (a path in a non-UTF-8 home) gets U+FFFD for them.
std::string encode_reply(bool ok, const std::string& payload);

class Bridge {
 public:
  // Carries one reply text back to the calling page; any thread.
  using Send = std::function<void(std::string reply)>;
  // The command router: true when it took the call (moved from it) and will
  // answer it; false leaves the call untouched, for the bridge to reject.
  using Router = std::function<bool(CommandCall&&)>;

  // The plug-ins are consulted in order; "app" (the version) comes first.
  Bridge(std::string version, std::vector<std::unique_ptr<Plugin>> plugins, Router router);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The secret only our page's script knows, new for every run.
  const std::string& token() const { return token_; }

  // What every page of ours gets injected: the bridge script with this run's token.
  std::string page_script() const;

  // The script that hands `payload` to the page's listeners of `event`.
  static std::string event_script(std::string_view event, const nlohmann::json& payload);

  // One call message from a page: {token, command, args} as a JSON text.
  // `own_page` says whether the web view shows the application's page.
  // `send` gets exactly one reply text, also when the call is refused or
  // dropped unanswered, possibly later and on another thread.
  void handle(const std::string& message, bool own_page, Send send);

 private:
  void route_plugin(const std::string& target, CommandCall call);

  std::string token_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  Router router_;
};

}  // namespace mossgrove
