// Program entry wiring: builds the desktop application, prepares the local
// state and the gateway at start-up and stops the gateway when the window closes.
#pragma once

namespace mossgrove {

// Runs the program; ends the process (status 0, or 101 on a fatal start-up
// condition) and never returns.
[[noreturn]] void run();

}  // namespace mossgrove
