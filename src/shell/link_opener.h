// The link-opening plug-in: the open command through which the page hands a
// web or mail address to the system's default handler.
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
