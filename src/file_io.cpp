// File reads and writes with errno texts, the atomic replace, path quoting and
// OS error texts.
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossgrove {

std::string os_error_text(int err) {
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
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

int write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  if (exact_mode && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::filesystem::path replacement_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

ReplaceOutcome replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path tmp = replacement_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return {ReplaceStep::Create, errno};
  // A leftover from an earlier run may carry wider permissions; narrow it before any secret goes in.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return {ReplaceStep::Create, err};
  }
  ReplaceOutcome outcome;
  if (int err = write_all(fd, bytes); err != 0) outcome = {ReplaceStep::Write, err};
  if (outcome && ::fsync(fd) != 0) outcome = {ReplaceStep::Sync, errno};
  if (::close(fd) != 0 && outcome) outcome = {ReplaceStep::Write, errno};
  if (!outcome) return outcome;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return {ReplaceStep::Rename, errno};
  // Makes the rename itself durable. The new file is in place already, so a
  // folder that cannot be synced does not turn the replace into a failure.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return outcome;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace mossgrove::file_io
