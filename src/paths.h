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
// Makes a relative HOME absolute against the working folder, so that every
// later reader (the state directory, the gateway) means one folder. Called
// once, before anything reads HOME and before any thread is started.
void make_home_absolute();
// Creates the state directory with mode 0700; a creation failure goes to stderr only.
// A directory, app.log or gateway.log that this user owns and that is not a symbolic
// link loses any group and other access; anything else is reported on stderr and left
// as it is. Temporary files that a save cut off by a crash left are removed. Fails
// when the home directory cannot be resolved ("failed to resolve home directory"),
// and when the state directory belongs to another user or cannot be entered by its
// owner (the message names the folder and its owner).
Status ensure_state_dir();

// Appends "[<RFC 3339 now>] <message>\n" to `file` in one write, creating it with
// mode 0600; failures go to stderr only. Never waits to open: a FIFO in its
// place that nobody reads fails at once.
void append_log_line(const std::filesystem::path& file, std::string_view message);
// append_log_line on state_dir/`name`.
void append_state_log(std::string_view name, std::string_view message);
inline void append_app_log(std::string_view message) { append_state_log("app.log", message); }
inline void append_gateway_log(std::string_view message) { append_state_log("gateway.log", message); }

}  // namespace mossgrove
