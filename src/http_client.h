// The program's one HTTP client (libcurl). TLS is checked against the system
// certificate store (or SSL_CERT_FILE / SSL_CERT_DIR when set); the standard
// proxy variables are honoured unless a client is built with `no_proxy`.
// Each awaited request runs on a thread started for it alone, so awaiting one
// never blocks a worker of the asynchronous runtime. Requests of different
// clients run at once; those of one client share its connection and run one
// after another, so callers that must not wait for each other (key checks,
// the probes of different starts) each build a client of their own. The
// runtime's end cancels the requests it awaits and waits for their threads
// (at most 3 s), so none outlives it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"
#include "task.h"

namespace mossgrove {

struct HttpClientOptions {
  enum class Limit {
    None,          // no time limit at all
    WholeRequest,  // connect, request and the whole response
    UntilHead,     // connect, request and the response's status line and headers;
                   // the body is then left unread
  };
  Limit limit = Limit::None;
  std::chrono::milliseconds timeout{0};
  // Never go through a proxy (loopback probes).
  bool no_proxy = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, exactly as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  // The standard reason phrase of `status` ("OK"), else the server's own.
  std::string reason;
  // Empty under Limit::UntilHead.
  std::string body;

  // "200 OK"
  std::string status_text() const;
};

class HttpClient {
 public:
  // Fails with the client library's own text when it cannot be set up.
  static Result<HttpClient> create(HttpClientOptions options);

  // One request; fails with the client's error text when no response (head)
  // was obtained: refused connection, time limit, TLS, malformed URL, ...
  Task<Result<HttpResponse>> send(HttpRequest request) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status code, or "" when it has none.
std::string_view canonical_reason(long status);

}  // namespace mossgrove
