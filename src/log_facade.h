// Levelled diagnostic records, one named logger per target ("mossgrove_lib",
// "mossgrove_lib::gateway_manager", ...). No sink is installed by default, so
// records go nowhere unless a sink is added (tests add one to read them); the
// program adds the standard-error sink for warnings and errors at start-up.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace mossgrove::logging {

inline constexpr const char* kLib = "mossgrove_lib";

// The logger of `target`, made on first use with the sinks added so far.
spdlog::logger& logger(const std::string& target);

// Adds `sink` to every logger, present and future.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Writes warn and error records to standard error, one line each with the
// time, level and target. Records carry no secrets (no key, token or seed),
// so nothing is filtered here. Later calls add nothing.
void install_stderr_sink();

// First 16 characters of a device id: records never carry the whole id.
std::string short_id(const std::string& device_id);

}  // namespace mossgrove::logging
