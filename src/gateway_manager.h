// The one supervisor of the OpenClaw gateway child process: its state, the
// slot of its current child, the spawn generation and the restart counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "async_mutex.h"
#include "result.h"
#include "task.h"

namespace mossgrove {

class ChildProcess;
struct ExitStatus;

enum class GatewayState : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, Stopping = 3 };

// "Running": events, command results.
std::string_view state_name(GatewayState state);
// "running": diagnostic records.
std::string_view state_record_name(GatewayState state);

inline constexpr const char* kGatewayStateEvent = "gateway-state-changed";
inline constexpr std::uint32_t MAX_RESTART_ATTEMPTS = 3;

// The supervisor's waits. The defaults are the program's; tests pass shorter ones.
struct GatewayTimings {
  std::chrono::milliseconds start_waits_for_stop{6000};
  std::chrono::milliseconds stop_waits_for_stop{10000};
  std::chrono::milliseconds stopping_poll{200};
  std::chrono::milliseconds health_deadline{90000};
  std::chrono::milliseconds probe_pause{500};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds terminate_wait{10000};
  std::chrono::milliseconds restart_cooldown{5000};
  // The wait for what an earlier run left to go once killed, and its poll.
  std::chrono::milliseconds stale_end_wait{5000};
  std::chrono::milliseconds stale_end_poll{20};
};

class GatewayManager : public std::enable_shared_from_this<GatewayManager> {
 public:
  using StateGuard = AsyncMutexed<GatewayState>::Guard;

  // `new`: Stopped, empty slot, both counters 0.
  static std::shared_ptr<GatewayManager> create(AppHandlePtr app_handle, std::uint16_t port, std::string token,
                                                GatewayTimings timings = {});

  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  // Each returns success or an error text; `stop` always succeeds.
  Task<Status> start();
  Task<Status> stop();
  Task<Status> restart();

  // Waits, polling, while the state is Stopping, for at most `limit`.
  Task<void> wait_until_not_stopping(std::chrono::milliseconds limit);

  // Stores `next` into the locked state, emits it and records it. Only with
  // the state lock held (`locked`).
  void set_state(StateGuard& locked, GatewayState next);

  // The state lock: readers that must not wait use try_lock.
  AsyncMutexed<GatewayState>& state() { return state_; }

  std::uint64_t generation() const { return generation_.load(); }
  std::uint32_t restart_count() const { return restart_count_.load(); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Why the gateway did not come up: the error of the last start that ended
  // Stopped, or of an automatic restart that gave up. Cleared when a start
  // becomes healthy. Kept here so that a page loaded later still finds it.
  std::optional<std::string> start_error() const;

  // The process id of the child in the slot, if any (takes the child lock).
  Task<std::optional<int>> child_pid();

 private:
  GatewayManager(AppHandlePtr app_handle, std::uint16_t port, std::string token, GatewayTimings timings);

  using Slot = std::shared_ptr<ChildProcess>;

  Task<void> terminate_child();
  Task<void> force_kill_child(Slot own);
  // SIGKILL to the child's group and a wait for its exit, twice at most, each
  // wait bounded by terminate_wait. The status when the exit came in time
  // (itself empty when it could not be read), nothing otherwise.
  Task<std::optional<std::optional<ExitStatus>>> kill_and_reap(ChildProcess& child);
  Task<Status> fail_start(std::string message, bool fatal_prefix);
  void emit_quietly(GatewayState state);
  void note_start_error(std::optional<std::string> error);
  static Task<void> exit_monitor(std::shared_ptr<GatewayManager> self, Slot child,
                                 std::uint64_t spawn_generation);

  AsyncMutexed<GatewayState> state_{GatewayState::Stopped};
  AsyncMutexed<Slot> child_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint32_t> restart_count_{0};
  // Its own lock: the page reads it while the state lock may be held.
  mutable std::mutex start_error_mutex_;
  std::optional<std::string> start_error_;
  // An automatic restart is waiting out its cooldown (under the state lock).
  bool restart_pending_ = false;
  std::string token_;
  AppHandlePtr app_handle_;
  std::uint16_t port_;
  GatewayTimings timings_;
};

// Copies lines of a child's output stream into gateway.log as "<prefix><line>",
// without terminal control sequences, until the stream ends or a line is not
// valid UTF-8; owns and closes `fd`.
Task<void> forward_output(int fd, std::string prefix);

// `line` without terminal control sequences (CSI such as colours, OSC such as
// titles and links, DCS/SOS/PM/APC strings, two-byte escapes; also in their
// 8-bit forms) and without any ESC byte left over. Other text stays as it is.
std::string strip_terminal_controls(std::string_view line);

// A duration as the records show it: "90s", "1.5s", "300ms".
std::string short_duration(std::chrono::milliseconds duration);

}  // namespace mossgrove
