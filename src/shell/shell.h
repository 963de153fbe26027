// The desktop shell: one window with a web view on the embedded page, the
// transport of the page's calls and of events to the page (the contract
// itself is the bridge's), window events and managed state. Only src/shell/
// knows that GTK and WebKit sit underneath; nothing in this header exposes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_handle.h"
#include "bridge.h"
#include "command_call.h"
#include "managed_state.h"
#include "result.h"
#include "shell/assets.h"

namespace mossgrove::shell {

// Where the page is served from; its origin is the only one the bridge answers.
inline constexpr const char* kScheme = "mossgrove";
inline constexpr const char* kOrigin = "mossgrove://localhost";

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string identifier;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path below the asset root, e.g. "index.html"
  std::string title;
  int width = 0;  // content area, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

// A 32 x 32 RGBA image (4,096 bytes of pixels).
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The compiled-in configuration, built once before the event loop exists.
struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  AssetTable assets;
  Icon window_icon;
};

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Focused };

class App;

// What a window-event listener is given: the window's label and its application.
class Window {
 public:
  Window(App& app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App& app() const { return app_; }

 private:
  App& app_;
  std::string label_;
};

struct WindowEvent {
  WindowEventKind kind;
};

// The running application: its managed state, its resource directory and the
// means to reach every web view. Safe to use from any thread, but for
// `allow_connections_to`, which belongs to the main thread.
class App : public AppHandle {
 public:
  virtual ManagedState& state() = 0;
  virtual const Context& context() const = 0;
  // A handle that stays valid for the life of the process.
  virtual AppHandlePtr handle() = 0;
  // Lets the page connect to `source` ("ws://127.0.0.1:18798") besides its
  // own origin; nothing else is allowed. Applies to what is served from then
  // on: a call from the setup hook comes before the page's first request.
  virtual void allow_connections_to(std::string source) = 0;
};

using SetupHook = std::function<Status(App&)>;
// The command router: true when it took the call (moved from it) and will
// answer it; false leaves the call untouched, for the bridge to reject as not found.
using InvokeHandler = std::function<bool(App&, CommandCall&&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // Builds the application and runs its event loop on the calling thread
  // until the last window has closed. A failing setup hook ends the process
  // with its message and status 101 (it never returns then).
  Status run(Context context);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

// SIGTERM, SIGINT and SIGHUP become a close request of every window, made
// by the event loop (nothing runs in the signal handler itself); `notice`
// gets the signal's short name ("TERM") first.
void close_windows_on_termination_signals(std::function<void(std::string_view)> notice);

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

// Decodes a PNG file into a 32 x 32 RGBA icon (scaled when it has another size).
Result<Icon> load_icon_png(const std::uint8_t* data, std::size_t size);

}  // namespace mossgrove::shell
