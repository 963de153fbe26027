#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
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

// Accepts an optional '+' then one or more ASCII digits forming 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string quoted_path(const fs::path& p) {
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

Status ensure_state_dir() {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    write_stderr_line("failed to create state directory " + quoted_path(*dir) + ": " +
                      os_error_text(ec.value()));
  }
  return {};
}

std::uint16_t gateway_port(const AppConfig& config) {
  if (const char* env = std::getenv("MOSSGROVE_GATEWAY_PORT")) {
    if (auto port = parse_port(env)) return *port;
  }
  if (config.gateway.port && *config.gateway.port != 0) return *config.gateway.port;
  return DEFAULT_GATEWAY_PORT;
}

std::string ensure_gateway_token(AppConfig& config) {
  auto& token = config.gateway.auth.token;
  if (token && !token->empty()) return *token;
  if (sodium_init() < 0) {
    write_stderr_line("Error: the secure random source could not be initialised");
    std::exit(101);
  }
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  token = bytes_to_hex(bytes);
  sodium_memzero(bytes, sizeof bytes);
  return *token;
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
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
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
  } else {
    err = file_io::write_all(fd, line);
    ::close(fd);
  }
  if (err != 0)
    write_stderr_line("failed to write log to " + quoted_path(file) + ": " + os_error_text(err));
}

void append_app_log(std::string_view message) {
  auto dir = state_dir();
  if (!dir) {
    write_stderr_line("failed to write log to \"app.log\": " + dir.error());
    return;
  }
  append_log_line(*dir / "app.log", message);
}

void append_gateway_log(std::string_view message) {
  auto dir = state_dir();
  if (!dir) {
    write_stderr_line("failed to write log to \"gateway.log\": " + dir.error());
    return;
  }
  append_log_line(*dir / "gateway.log", message);
}

}  // namespace mossgrove
