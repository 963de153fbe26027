// The gateway's health check: GET of its HTTP root on 127.0.0.1 until it
// answers 200 or the deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "http_client.h"
#include "task.h"

namespace mossgrove {

struct HealthCheckTimings {
  std::chrono::milliseconds probe_pause{500};
  std::chrono::milliseconds probe_timeout{2000};
};

// One probe: true when the root answered exactly 200 and, when `answered_by`
// is given, it says the answer came from the process it stands for.
Task<bool> probe(const HttpClient& client, std::uint16_t port, const std::function<bool()>& answered_by = {});

// Probes at once, then after each pause, while a further probe can begin
// before `deadline` has passed and `give_up` (when given) is false. One
// client serves all probes.
Task<bool> wait_until_healthy(std::uint16_t port, std::chrono::milliseconds deadline,
                              HealthCheckTimings timings = {},
                              std::function<bool()> give_up = {},
                              std::function<bool()> answered_by = {});

}  // namespace mossgrove
