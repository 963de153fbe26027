// Where things live: the state directory, the shipped runtime and gateway, and
// the two append-only log files.
#pragma once

#include <filesystem>
#include <string_view>

#include "app_handle.h"
#include "result.h"

namespace mossgrove {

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
// Creates `dir` with mode 0700 (its missing parents as usual); a folder that
// is already there is success. Returns 0 or the errno of the failure. Every
// writer of a file in the state directory makes the folder through this,
// except the two logs: a log line never brings a missing state directory back.
int create_private_dir(const std::filesystem::path& dir);
// Creates the state directory with mode 0700; a creation failure goes to stderr only.
// A directory, app.log or gateway.log that this user owns and that is not a symbolic
// link loses any group and other access; anything else is reported on stderr and left
// as it is. Fails only when the home directory cannot be resolved ("failed to resolve
// home directory").
Status ensure_state_dir();

// Appends "[<RFC 3339 now>] <message>\n" to `file` in one write, creating it with
// mode 0600; failures go to stderr only. Never waits to open: a FIFO in its
// place that nobody reads fails at once.
void append_log_line(const std::filesystem::path& file, std::string_view message);
// append_log_line on state_dir/app.log.
void append_app_log(std::string_view message);
// append_log_line on state_dir/gateway.log.
void append_gateway_log(std::string_view message);

}  // namespace mossgrove
