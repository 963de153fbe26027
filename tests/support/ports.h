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

// A port the system handed out a moment ago.
inline std::uint16_t ephemeral_port() { return bind_loopback(0); }

inline bool port_is_free(std::uint16_t port) { return bind_loopback(port) != 0; }

}  // namespace mossgrove::testing
