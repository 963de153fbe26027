// Blocking file helpers that report the operating system's error number, the
// one atomic replace of the state files, and the texts that name files and
// operating-system errors in messages.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "result.h"

namespace mossgrove {

// `p` between double quotes with backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& p);
// The operating system's text for errno value `err`, e.g. "Permission denied (os error 13)";
// for file_io::kNotRegularFile, "not a regular file".
std::string os_error_text(int err);

}  // namespace mossgrove

namespace mossgrove::file_io {

// What read_whole_file answers for a name that holds no regular file (a FIFO,
// a folder, a device); never an errno value.
inline constexpr int kNotRegularFile = -1;

// Reads the whole file into `out`; returns 0, kNotRegularFile or the errno of
// the failed call. Never follows a link in the last place of `path` (ELOOP)
// and never waits in open, as it would for a FIFO.
int read_whole_file(const std::filesystem::path& path, std::string& out);
// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Returns 0 or the errno of the failed call.
int write_all(int fd, std::string_view bytes);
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

// Creates `dir` with mode 0700 (its missing parents as usual); a folder that
// is already there is success. Returns 0 or the errno of the failure. Every
// writer of a file in the state directory makes the folder through this,
// except the two logs: a log line never brings a missing state directory back.
int create_private_dir(const std::filesystem::path& dir);

// What a failed save_private_file reports, per step; the operating system's
// error text follows each.
struct SaveTexts {
  std::string create_dir;
  std::string create_temp;
  std::string write_temp;
  std::string sync_temp;
  std::string rename_temp;

  // One text for every step after the folder.
  static SaveTexts alike(std::string create_dir, const std::string& failed) {
    return {std::move(create_dir), failed, failed, failed, failed};
  }
};

// Saves a state file: creates the folder of `path` private (mode 0700) and
// replaces `path` with `text`, readable and writable by the owner only
// (replace_file). Fails with the text of the failed step.
Status save_private_file(const std::filesystem::path& path, std::string_view text, const SaveTexts& texts);

// Renames `path` to a name of its own beside it, "<stem>.rejected-<ms><ext>"
// ("-<n>" added while that is taken), so that a file that cannot be used is
// kept and its name is free. Never replaces anything. Returns 0 with the new
// name in `aside`, or the errno of the failure.
int set_aside(const std::filesystem::path& path, std::filesystem::path& aside);

// How long a temporary file must have stood unchanged before it counts as
// left by a save that a crash cut off.
inline constexpr std::chrono::seconds kLeftoverAge{60};

// Removes what a save cut off by a crash left in `dir`: the temporary files
// "<name>.tmp.XXXXXX" of the given file names that have not changed for
// kLeftoverAge, and nothing else.
void remove_leftover_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

}  // namespace mossgrove::file_io
