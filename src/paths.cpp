// Resolving the state directory and the bundled runtime, and appending to the
// two log files.
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "time_util.h"

namespace mossgrove {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

// One write to stderr so that concurrent messages do not interleave.
void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool exists_follow(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Takes group and other access away from the state directory or a log that
// an earlier version left wider, and execute access from a log. Only what
// this user owns and is not a symbolic link is changed; anything else is
// reported and left as it is.
void restrict_to_owner(const fs::path& path, bool folder) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      write_stderr_line("failed to check the permissions of " + quoted_path(path) + ": " + os_error_text(errno));
    }
    return;
  }
  const std::string what = (folder ? "state directory " : "log file ") + quoted_path(path);
  const char* left = "; its permissions are left as they are";
  if (S_ISLNK(st.st_mode)) return write_stderr_line(what + " is a symbolic link" + left);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return write_stderr_line(what + (folder ? " is not a folder" : " is not a regular file") + left);
  }
  if (st.st_uid != ::geteuid()) return write_stderr_line(what + " belongs to another user" + left);
  const mode_t allowed = folder ? 0700 : 0600;
  if ((st.st_mode & 0777 & ~allowed) == 0) return;
  // Never through a link that replaced the entry since the check.
  if (::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & allowed, AT_SYMLINK_NOFOLLOW) != 0) {
    write_stderr_line("failed to restrict the permissions of " + quoted_path(path) + ": " + os_error_text(errno));
  }
}

// "root (uid 0)", or "uid N" for a user without a password entry.
std::string user_text(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  const std::string number = "uid " + std::to_string(uid);
  if (!found || !found->pw_name) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

// A state directory left by a run under another user (sudo) or closed to its
// owner cannot hold this run's files: start-up stops with its reason.
Status usable_by_us(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail("state directory " + quoted_path(dir) + " cannot be used: " + os_error_text(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return fail("state directory " + quoted_path(dir) + " belongs to " + user_text(st.st_uid) +
                ", not to this user, " + user_text(::geteuid()) + "; give it back to this user or remove it");
  }
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    return fail("state directory " + quoted_path(dir) + " of " + user_text(st.st_uid) +
                " cannot be used: " + os_error_text(errno));
  }
  return {};
}

}  // namespace

Result<fs::path> state_dir() {
  auto home = home_dir();
  if (!home) return fail("failed to resolve home directory");
  return *home / ".mossgrove";
}

Result<fs::path> resource_dir(const AppHandle& app) {
  auto dir = app.resource_dir();
  if (!dir) return fail("failed to resolve resource directory: " + dir.error());
  return std::move(dir).value();
}

Result<fs::path> node_exe_path(const AppHandle& app) {
  auto dir = resource_dir(app);
  if (!dir) return dir;
  return *dir / "runtime" / "node";
}

Result<fs::path> gateway_dir(const AppHandle& app) {
  auto dir = resource_dir(app);
  if (!dir) return dir;
  return *dir / "gateway";
}

Result<fs::path> openclaw_entry_path(const AppHandle& app) {
  auto gw = gateway_dir(app);
  if (!gw) return gw;
  const fs::path modules = *gw / "node_modules";
  if (auto p = modules / "openclaw" / "openclaw.mjs"; exists_follow(p)) return p;
  if (auto p = modules / ".bin" / "openclaw"; exists_follow(p)) return p;
  return modules / "openclaw" / "dist" / "cli.mjs";
}

void make_home_absolute() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || *home == '/') return;
  std::error_code ec;
  const fs::path absolute = fs::absolute(home, ec);
  if (!ec) ::setenv("HOME", absolute.c_str(), 1);
}

Status ensure_state_dir() {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  // Created private: it holds the logs and the gateway's own files.
  if (int err = file_io::create_private_dir(*dir); err != 0) {
    write_stderr_line("failed to create state directory " + quoted_path(*dir) + ": " + os_error_text(err));
    return {};
  }
  if (Status usable = usable_by_us(*dir); !usable) return usable;
  restrict_to_owner(*dir, true);
  restrict_to_owner(*dir / "app.log", false);
  restrict_to_owner(*dir / "gateway.log", false);
  file_io::remove_leftover_temporaries(*dir,
                                       {"config.json", "device-identity.json", "openclaw.json", "gateway-process.json"});
  const fs::path devices = *dir / "devices";
  struct stat st{};
  // Only in a folder of ours, never in one a link leads to.
  if (::lstat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    file_io::remove_leftover_temporaries(devices, {"paired.json"});
  }
  return {};
}

void append_log_line(const fs::path& file, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 48);
  line += '[';
  line += now_rfc3339_utc();
  line += "] ";
  line += message;
  line += '\n';

  int err = 0;
  // Non-blocking: opening a FIFO that nobody reads would wait for ever. Never
  // through a link planted under the log's name.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    err = file_io::write_all(fd, line);
    ::close(fd);
  }
  if (err != 0)
    write_stderr_line("failed to write log to " + quoted_path(file) + ": " + os_error_text(err));
}

void append_state_log(std::string_view name, std::string_view message) {
  auto dir = state_dir();
  if (!dir) {
    write_stderr_line("failed to write log to " + quoted_path(fs::path(name)) + ": " + dir.error());
    return;
  }
  append_log_line(*dir / name, message);
}

}  // namespace mossgrove
