// The files compiled into the program at build time (generated source).
#pragma once

#include <string_view>

#include "shell/assets.h"

namespace mossgrove::shell {

// The page: the front end's production build.
AssetTable embedded_assets();

// The window icon as PNG bytes; every build embeds one.
std::string_view embedded_window_icon_png();

}  // namespace mossgrove::shell
