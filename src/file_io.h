// Blocking file helpers that report the operating system's error number, the
// one atomic replace of the state files, and the texts that name files and
// operating-system errors in messages.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "result.h"

namespace mossgrove {

// `p` between double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& p);
// The operating system's text for errno value `err`, e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace mossgrove

namespace mossgrove::file_io {

// Reads the whole file into `out`; returns 0 or the errno of the failed call.
int read_whole_file(const std::filesystem::path& path, std::string& out);
// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Returns 0 or the errno of the failed call.
int write_all(int fd, std::string_view bytes);
// Creates or truncates `path` and writes `bytes` in one go; a new file gets `mode`
// (before the umask), and with `exact_mode` the file ends up with exactly `mode`.
// Returns 0 or the errno of the failed call.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode);
// True when `text` is empty or holds only blanks, tabs, line feeds and carriage returns.
bool is_blank(std::string_view text);

// The step of replace_file that failed.
enum class ReplaceStep { None, Create, Write, Sync, Rename };

struct ReplaceOutcome {
  ReplaceStep failed = ReplaceStep::None;
  int error = 0;  // errno of the failed call
  explicit operator bool() const { return failed == ReplaceStep::None; }
};

// `path` + ".tmp": the temporary file of earlier versions, which replace_file
// removes; its own temporary files add a unique ending to this name.
std::filesystem::path replacement_path(const std::filesystem::path& path);
// Replaces `path` with `bytes` so that a crash or a failure at any point leaves
// either the old file or the whole new one: writes a temporary file created
// new beside it (never through an existing name or link, and never shared
// with another writer), gives it exactly `mode` before any data goes in,
// syncs it, renames it over `path` and syncs the folder. A failed step
// removes the temporary file again.
ReplaceOutcome replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// What a failed save_private_file reports, per step; the operating system's
// error text follows each.
struct SaveTexts {
  std::string create_dir;
  std::string create_temp;
  std::string write_temp;
  std::string sync_temp;
  std::string rename_temp;
};

// The text a save writes, nothing when there is nothing to write, or the error to report.
using SaveText = std::function<Result<std::optional<std::string>>()>;

// Saves a state file holding secrets: creates the folder of `path` private
// (mode 0700), takes the text, and replaces `path` with it, readable and
// writable by the owner only (replace_file). Fails with the text of the
// failed step.
Status save_private_file(const std::filesystem::path& path, const SaveText& text, const SaveTexts& texts);

}  // namespace mossgrove::file_io
