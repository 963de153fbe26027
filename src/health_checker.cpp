// The gateway's health probe and the wait for its first 200.
#include "health_checker.h"

#include <string>

#include "log_facade.h"
#include "runtime.h"

namespace mossgrove {
namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::health_checker"); }

}  // namespace

Task<bool> probe(const HttpClient& client, std::uint16_t port, const std::function<bool()>& answered_by) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = co_await client.send(std::move(request));
  if (!response) {
    log().debug("health probe port={} error: {}", port, response.error());
    co_return false;
  }
  // The answered_by check runs only after a 200, so a non-200 never calls it; an empty function
  // accepts any 200.
  bool healthy = response->status == 200 && (!answered_by || answered_by());
  log().debug("health probe port={} status={} healthy={}", port, response->status_text(), healthy);
  co_return healthy;
}

Task<bool> wait_until_healthy(std::uint16_t port, std::chrono::milliseconds deadline,
                              HealthCheckTimings timings, std::function<bool()> give_up,
                              std::function<bool()> answered_by) {
  // Loopback only: never through a proxy.
  auto made = HttpClient::create({HttpClientOptions::Limit::WholeRequest, timings.probe_timeout, true});
  // When a client with the whole-request limit cannot be made, one with no limit is tried; if
  // neither can be made, the wait fails without probing.
  if (!made) made = HttpClient::create({HttpClientOptions::Limit::None, {}, true});
  if (!made) co_return false;
  const HttpClient client = std::move(made).value();

  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // give_up is asked before every probe, including the first.
    if (give_up && give_up()) co_return false;
    bool healthy = co_await probe(client, port, answered_by);
    if (healthy) co_return true;
    // No pause that would reach the deadline is taken: with 1200ms and a 500ms pause and instant
    // probes, probes run at 0, 500 and 1000ms, then 1500 ≥ 1200 ends the wait.
    if (std::chrono::steady_clock::now() + timings.probe_pause >= until) co_return false;
    co_await sleep_for(timings.probe_pause);
  }
}

}  // namespace mossgrove
