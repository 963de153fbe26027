// Program entry wiring: builds the desktop application, prepares the local
// state and the gateway at start-up and stops the gateway when the window closes.
#pragma once

#include <cstddef>
#include <memory>

#include "result.h"
#include "shell/shell.h"
#include "task.h"

namespace mossgrove {

class GatewayManager;

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs the program and ends the process: status 0 once the window has closed
// (and the close-time stop has finished), 101 on a fatal start-up condition.
[[noreturn]] void run();

// The compiled-in application context: package information, the window
// "main", the embedded page and the window icon.
Result<shell::Context> create_context(shell::AssetTable assets);

// The start-up callback: prepares the state directory, settings, gateway port
// and token, device identity and pairing entry, the gateway manager and the
// commands' state, and starts the gateway when setup was completed before.
// Its failures (no home folder, no device identity) stop the program.
Status setup_hook(shell::App& app);

// Starts the gateway; a failure is only recorded.
Task<void> auto_start_gateway(std::shared_ptr<GatewayManager> manager);

// Starts the close-time stop of the gateway on the window's close request;
// every other window event is ignored.
void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

// Stops the gateway, waiting at most 10 s, and records how that went.
Task<void> stop_on_exit(shell::App& app);

}  // namespace mossgrove
