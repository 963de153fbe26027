// File reads and writes with errno texts, the atomic replace, path quoting and
// OS error texts.
#include "file_io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "time_util.h"

namespace mossgrove {

std::string os_error_text(int err) {
  if (err == file_io::kNotRegularFile) return "not a regular file";
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string quoted_path(const std::filesystem::path& p) {
  std::string out = "\"";
  for (unsigned char c : p.native()) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace mossgrove

namespace mossgrove::file_io {

int read_whole_file(const std::filesystem::path& path, std::string& out) {
  // Non-blocking: opening a FIFO that nobody writes would wait for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat st{};
  const int kind = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : kNotRegularFile;
  if (kind != 0) {
    ::close(fd);
    return kind;
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::filesystem::path replacement_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

namespace {

// Creates a new file named `path` + ".XXXXXX" (the X's made unique) with
// exactly `mode`; `created` gets its name. Returns the descriptor, or -1 with
// errno set.
int create_unique(const std::filesystem::path& path, mode_t mode, std::string& created) {
  created = path.native() + ".XXXXXX";
  // O_EXCL underneath: never an existing file, never a link.
  int fd = ::mkostemp(created.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(created.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

ReplaceOutcome replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path legacy = replacement_path(path);
  std::string tmp;
  int fd = create_unique(legacy, mode, tmp);
  if (fd < 0) return {ReplaceStep::Create, errno};
  ReplaceOutcome outcome;
  if (int err = write_all(fd, bytes); err != 0) outcome = {ReplaceStep::Write, err};
  if (outcome && ::fsync(fd) != 0) outcome = {ReplaceStep::Sync, errno};
  if (::close(fd) != 0 && outcome) outcome = {ReplaceStep::Write, errno};
  if (outcome && ::rename(tmp.c_str(), path.c_str()) != 0) outcome = {ReplaceStep::Rename, errno};
  if (!outcome) {
    // It may hold a secret, and nobody would ever take it up again.
    ::unlink(tmp.c_str());
    return outcome;
  }
  // What an earlier version left at its fixed temporary name after a failed
  // save goes too: unlink never follows a link.
  ::unlink(legacy.c_str());
  // Makes the rename itself durable. The new file is in place already, so a
  // folder that cannot be synced does not turn the replace into a failure.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return outcome;
}

int create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return ec.value();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (!std::filesystem::is_directory(dir, ec)) return ec ? ec.value() : EEXIST;
  return 0;
}

Status save_private_file(const std::filesystem::path& path, std::string_view text, const SaveTexts& texts) {
  if (int err = create_private_dir(path.parent_path()); err != 0) return fail(texts.create_dir + os_error_text(err));
  const ReplaceOutcome replaced = replace_file(path, text, 0600);
  const std::string reason = os_error_text(replaced.error);
  switch (replaced.failed) {
    case ReplaceStep::None: return {};
    case ReplaceStep::Create: return fail(texts.create_temp + reason);
    case ReplaceStep::Write: return fail(texts.write_temp + reason);
    case ReplaceStep::Sync: return fail(texts.sync_temp + reason);
    case ReplaceStep::Rename: return fail(texts.rename_temp + reason);
  }
  return {};
}

int set_aside(const std::filesystem::path& path, std::filesystem::path& aside) {
  const std::string base = path.stem().native() + ".rejected-" + std::to_string(now_unix_millis());
  const std::string ext = path.extension().native();
  for (int n = 0;; ++n) {
    std::filesystem::path candidate = path.parent_path() / (base + (n == 0 ? "" : "-" + std::to_string(n)) + ext);
    // Taken names are skipped, never replaced, also when one appears meanwhile.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      aside = std::move(candidate);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

void remove_leftover_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> names) {
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  const auto ours = [&](std::string_view entry) {
    for (std::string_view name : names) {
      // mkostemp's six letters and digits after "<name>.tmp."
      const size_t prefix = name.size() + 5;
      if (entry.size() != prefix + 6 || entry.substr(0, name.size()) != name || entry.substr(name.size(), 5) != ".tmp.")
        continue;
      bool letters = true;
      for (char c : entry.substr(prefix)) {
        letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
      }
      if (letters) return true;
    }
    return false;
  };
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(folder)) {
    if (!ours(entry->d_name)) continue;
    // A copy of the program running beside this one may be saving through
    // it right now: only one that has not changed for a while was cut off.
    struct stat st{};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - changed < kLeftoverAge) continue;
    // unlink never follows a link and never removes a folder.
    ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace mossgrove::file_io
