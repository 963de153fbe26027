// The link-opening plug-in: the open command through which the page hands a
// web or mail address to the system's default handler.
#pragma once

#include <memory>
#include <string>

#include "bridge.h"
#include "result.h"

namespace mossgrove::shell {

// The one rule for what may leave the window: web and mail addresses (http,
// https, mailto), the only kinds a reply's links lead to. The page hands
// every link to the opener, which refuses anything else.
bool is_openable_url(const std::string& url);

std::unique_ptr<Plugin> make_link_opener();

}  // namespace mossgrove::shell
