// The one check for well-formed UTF-8, used for state files, log lines and the
// gateway's environment.
#pragma once

#include <string_view>

namespace mossgrove {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace mossgrove
