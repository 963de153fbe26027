// Loopback ports for servers that a test cannot ask for port 0.
#pragma once

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// The one free-port helper: a loopback port that the system handed out a
// moment ago, with the next three free as well (the real gateway also opens a
// companion port two above its own). For servers that cannot be asked for
// port 0: the gateway, WebKit's inspector server, WebKitWebDriver.
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = bind_loopback(0);
    if (port != 0 && port < 65000 && bind_loopback(port + 1) != 0 && bind_loopback(port + 2) != 0 &&
        bind_loopback(port + 3) != 0)
      return port;
  }
  return 0;
}

}  // namespace mossgrove::testing
