// Loopback ports for servers that a test cannot ask for port 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mossgrove::testing {

// Binds `port` (0: any) on 127.0.0.1 and returns the port bound, or 0 when the bind failed.
inline std::uint16_t bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// The one free-port helper, for servers that cannot be asked for port 0: the
// gateway, WebKit's inspector server, WebKitWebDriver. A loopback port free
// now, with the next three free as well (the real gateway also opens a
// companion port two above its own), that no other copy of a test program
// can get meanwhile: the ports lie below the range the system hands out for
// port 0, and a lock file held by the process that got one keeps the other
// copies off it for its last 32 reservations.
inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::deque<int> held;
  std::lock_guard hold(mutex);

  unsigned low = 32768, high = 60999;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(range);
  }
  constexpr unsigned kSpan = 8192;
  const unsigned first = low >= kSpan + 10000 ? low - kSpan : high + 1;
  const unsigned blocks = (std::min(first + kSpan, 65536u) - first) / 4;
  if (blocks == 0) return 0;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "mossgrove-test-ports";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  const unsigned start = std::random_device{}() % blocks;
  for (unsigned i = 0; i < blocks; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % blocks * 4);
    const int fd = ::open((dir / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bind_loopback(port) == port && bind_loopback(port + 1) != 0 &&
        bind_loopback(port + 2) != 0 && bind_loopback(port + 3) != 0) {
      held.push_back(fd);
      if (held.size() > 32) {
        ::close(held.front());
        held.pop_front();
      }
      return port;
    }
    ::close(fd);
  }
  return 0;
}

}  // namespace mossgrove::testing
