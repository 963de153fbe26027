// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system unless given) for tests:
// it records every request it receives and answers each with whatever the
// test's responder returns (raw bytes, so malformed or partial answers work).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mossgrove::testing {

// One parsed request as a connection thread read it; the server keeps copies of these in arrival
// order across all connections.
struct ReceivedRequest {
  std::string method;
  std::string target;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header whose name matches in length and ignoring case wins, so "content-length"
  // finds "Content-Length"; nullopt when no header matches.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

// Raw response bytes; std::nullopt means: keep the connection open and never
// answer (until the server is destroyed).
using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;

// Content-Length always matches the body, and extra_headers goes in verbatim, so each of its lines
// must end in "\r\n"; e.g. (404, "Not Found", "x") gives "HTTP/1.1 404 Not
// Found\r\nContent-Length: 1\r\n\r\nx".
inline std::string http_response(int status, const std::string& reason, const std::string& body = "",
                                 const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// A listening socket on 127.0.0.1 at `port`, or, when it is 0, at a port the
// system chose (stored in `port`).
inline int listen_on_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks the port, and getsockname then reads back the one it chose.
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (::listen(fd, 64) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits until `fd` is readable; false once `stop` is set or polling fails.
inline bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices so that a set stop flag is seen within about that long even when no
    // data arrives; EINTR just retries.
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

class LoopbackHttpServer {
 public:
  // Listening starts before the acceptor thread does, so port() and url() are usable as soon as
  // the constructor returns; a socket, bind or listen failure throws from here.
  explicit LoopbackHttpServer(Responder responder, uint16_t port = 0)
      : responder_(std::move(responder)), port_(port) {
    fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The acceptor is joined first so that connections_ stops growing before its threads are joined;
  // each connection thread ends within about 50 ms of stop_, because its waits poll the flag and
  // the withheld-answer sleep checks it too.
  ~LoopbackHttpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under the lock, so a test can inspect it while connection threads keep
  // appending.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard hold(mutex_);
    return requests_.size();
  }

 private:
  bool wait_readable(int fd) { return testing::wait_readable(fd, stop_); }

  // Starts one thread per accepted connection; a failed accept is skipped, and the loop ends only
  // once stop_ is set or poll fails.
  void accept_loop() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Serves requests one after another on the same connection; buffer keeps any bytes past the
  // current request, so a pipelined next request is parsed on the next pass without another recv.
  void serve(int c) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // Read one request head and its Content-Length body.
      std::size_t head_end;
      // Reads until the blank line that ends the head; if the peer closes or the server stops
      // first, the partial request is never recorded.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(c)) return close_conn(c);
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return close_conn(c);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      ReceivedRequest req;
      std::string head = buffer.substr(0, head_end);
      // Removes the head and its four-byte terminator, leaving only the body and anything after
      // it.
      buffer.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // For example, "GET /a?b HTTP/1.1" gives sp1 = 3 and sp2 = 8, so the method is "GET" and the
      // target is "/a?b".
      auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        // A line without a colon becomes a header whose name is the whole line and whose value is
        // empty; only leading spaces are trimmed from values.
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // When Content-Length appears more than once, the last one wins; without it the body is
        // empty.
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        req.headers.emplace_back(name, value);
        pos = end + 2;
      }
      // Waits for the declared body; e.g. a length of 10 with 4 bytes buffered needs at least one
      // more recv.
      while (buffer.size() < length) {
        if (!wait_readable(c)) return close_conn(c);
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return close_conn(c);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard hold(mutex_);
        requests_.push_back(req);
      }
      std::optional<std::string> answer = responder_(req);
      // Without an answer, the connection stays open and unread until the server is destroyed.
      if (!answer) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return close_conn(c);
      }
      std::size_t sent = 0;
      while (sent < answer->size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
        // a partial send resumes from the offset.
        ssize_t n = ::send(c, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return close_conn(c);
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  void close_conn(int c) { ::close(c); }

  Responder responder_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched only by the acceptor thread until join
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

// One connection on 127.0.0.1: reads the request head, sends `answer` (raw
// bytes), then hangs up, or with `hang_up` false waits for the client to hang
// up and notes when it does.
class OneConnectionServer {
 public:
  // The thread accepts at most one connection, reads until the head ends, the peer closes or the
  // server stops, and then sends the answer once in any of these cases.
  OneConnectionServer(std::string answer, bool hang_up) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, answer = std::move(answer), hang_up] {
      if (!testing::wait_readable(fd_, stop_)) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos && testing::wait_readable(c, stop_)) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (!hang_up) {
        // Drains the connection until recv returns 0 or an error, or until polling stops;
        // client_hung_up_ becomes true only when this happened before stop_ was set.
        while (testing::wait_readable(c, stop_) && ::recv(c, chunk, sizeof chunk, 0) > 0) {
        }
        client_hung_up_ = !stop_;
      }
      ::close(c);
    });
  }
  // stop_ is set first so that the thread leaves its poll loops within about 50 ms and the join
  // returns.
  ~OneConnectionServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool client_hung_up() const { return client_hung_up_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_hung_up_{false};
  std::thread thread_;
};

}  // namespace mossgrove::testing
