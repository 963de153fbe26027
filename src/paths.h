// Where things live: the state directory, the shipped runtime and gateway, the
// gateway port and token, and the two append-only log files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "config_store.h"
#include "result.h"

namespace mossgrove {

inline constexpr std::uint16_t DEFAULT_GATEWAY_PORT = 18798;

// `.mossgrove` in the home directory (HOME when set and not empty, else the password database).
Result<std::filesystem::path> state_dir();
// The folder that holds the executable, as the shell reports it.
Result<std::filesystem::path> resource_dir(const AppHandle& app);
// resource_dir/runtime/node.
Result<std::filesystem::path> node_exe_path(const AppHandle& app);
// resource_dir/gateway, the gateway's working directory.
Result<std::filesystem::path> gateway_dir(const AppHandle& app);
// The gateway entry script: openclaw.mjs, else .bin/openclaw, else dist/cli.mjs unchecked.
Result<std::filesystem::path> openclaw_entry_path(const AppHandle& app);
// Creates the state directory; a creation failure goes to stderr only. Fails only when
// the home directory cannot be resolved ("failed to resolve home directory").
Status ensure_state_dir();
// MOSSGROVE_GATEWAY_PORT when it is a plain 1..65535, else a stored non-zero port, else 18798.
std::uint16_t gateway_port(const AppConfig& config);
// The stored token if non-empty, else a new 32-hex-digit one stored into `config` (memory only).
std::string ensure_gateway_token(AppConfig& config);
// Lowercase hexadecimal, two digits per byte.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Appends "[<RFC 3339 now>] <message>\n" to `file` in one write; failures go to stderr only.
void append_log_line(const std::filesystem::path& file, std::string_view message);
// append_log_line on state_dir/app.log.
void append_app_log(std::string_view message);
// append_log_line on state_dir/gateway.log.
void append_gateway_log(std::string_view message);

// `p` between double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& p);
// The operating system's text for errno value `err`, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace mossgrove
