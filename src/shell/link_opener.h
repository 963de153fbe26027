// The link-opening plug-in: a page script that hands clicks on external
// links with target "_blank" to the system's default handler, and the open
// command it calls.
#pragma once

#include <memory>
#include <string>

#include "bridge.h"
#include "result.h"

namespace mossgrove::shell {

// Whether `url` is an address the opener hands to the system (http, https,
// mailto, tel).
bool is_openable_url(const std::string& url);

std::unique_ptr<Plugin> make_link_opener();

}  // namespace mossgrove::shell
