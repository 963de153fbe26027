// The script that gives the page `window.__MOSSGROVE_SHELL__` before any of
// the page's own scripts run.
#pragma once

#include <string>

namespace mossgrove::shell {

inline constexpr const char* kMessageChannel = "mossgrove";
// The property through which the native side hands events to the page.
inline constexpr const char* kDispatchKey = "__dispatch";

// `token` is the per-run secret that marks calls from our own page.
std::string bridge_script(const std::string& token);

}  // namespace mossgrove::shell
