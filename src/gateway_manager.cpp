// The gateway supervisor: start, stop, restart, the output forwarders and the
// exit monitor.
#include "gateway_manager.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "health_checker.h"
#include "log_facade.h"
#include "paths.h"
#include "runtime.h"
#include "stale_gateway.h"
#include "utf8.h"

extern char** environ;

// g++ 12 inlines Asio's operator new of a coroutine frame here (start(), and
// forward_output() in the sanitizer builds), which takes the memory from
// aligned_alloc, but not the matching operator delete, which gives it back
// with free or keeps it for reuse; it then warns that the two do not match.
// They do: the warning is a false one, silenced for this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mossgrove {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::gateway_manager"); }

std::string optional_pid(const std::optional<int>& pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

// Every byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    while (len <= 4 && i + len <= bytes.size() && !is_valid_utf8(bytes.substr(i, len))) ++len;
    if (len <= 4 && i + len <= bytes.size()) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

std::string_view state_name(GatewayState state) {
  switch (state) {
    case GatewayState::Stopped: return "Stopped";
    case GatewayState::Starting: return "Starting";
    case GatewayState::Running: return "Running";
    case GatewayState::Stopping: return "Stopping";
  }
  return "Stopped";
}

std::string_view state_record_name(GatewayState state) {
  switch (state) {
    case GatewayState::Stopped: return "stopped";
    case GatewayState::Starting: return "starting";
    case GatewayState::Running: return "running";
    case GatewayState::Stopping: return "stopping";
  }
  return "stopped";
}

std::string short_duration(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

namespace {

enum class Sequence { None, Csi, String, Escape };

// The kind of control sequence that starts at `at`, and the length of its introducer.
Sequence introducer(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned char c = byte(at);
  unsigned char kind = 0;
  if (c == 0x1b) {
    kind = byte(at + 1);
    length = 2;
    if (kind == '[') return Sequence::Csi;
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') return Sequence::String;
    length = 1;
    return Sequence::Escape;
  }
  // The 8-bit introducers, as UTF-8 encodes U+009B (CSI), U+009D (OSC) and the other C1 string starters.
  if (c == 0xc2) {
    kind = byte(at + 1);
    length = 2;
    if (kind == 0x9b) return Sequence::Csi;
    if (kind == 0x9d || kind == 0x90 || kind == 0x98 || kind == 0x9e || kind == 0x9f) return Sequence::String;
  }
  return Sequence::None;
}

}  // namespace

std::string strip_terminal_controls(std::string_view line) {
  if (line.find('\x1b') == std::string_view::npos && line.find('\xc2') == std::string_view::npos) {
    return std::string(line);
  }
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(line[k]); };
  while (i < line.size()) {
    std::size_t length = 0;
    switch (introducer(line, i, length)) {
      case Sequence::None:
        out += line[i++];
        break;
      case Sequence::Csi:
        // Parameter and intermediate bytes, then one final byte.
        i += length;
        while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x3f) ++i;
        while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2f) ++i;
        if (i < line.size() && byte(i) >= 0x40 && byte(i) <= 0x7e) ++i;
        break;
      case Sequence::String:
        // Up to BEL or the string terminator (ESC \ or U+009C); unterminated, to the end of the line.
        i += length;
        while (i < line.size()) {
          if (byte(i) == 0x07) { ++i; break; }
          if (byte(i) == 0x1b && i + 1 < line.size() && line[i + 1] == '\\') { i += 2; break; }
          if (byte(i) == 0xc2 && i + 1 < line.size() && byte(i + 1) == 0x9c) { i += 2; break; }
          ++i;
        }
        break;
      case Sequence::Escape:
        // ESC, any intermediate bytes, and a final byte; a lone ESC goes alone.
        i += length;
        while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2f) ++i;
        if (i < line.size() && byte(i) >= 0x30 && byte(i) <= 0x7e) ++i;
        break;
    }
  }
  return out;
}

Task<void> forward_output(int fd, std::string prefix) {
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd);
  std::array<char, 8192> buffer;
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    pending.append(buffer.data(), n);
    std::size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      append_gateway_log(prefix + strip_terminal_controls(utf8_lossy(line)));
      start = end + 1;
    }
    pending.erase(0, start);
    if (ec) {
      if (!pending.empty()) append_gateway_log(prefix + strip_terminal_controls(utf8_lossy(pending)));
      co_return;
    }
  }
}

GatewayManager::GatewayManager(AppHandlePtr app_handle, std::uint16_t port, std::string token,
                               GatewayTimings timings)
    : token_(std::move(token)), app_handle_(std::move(app_handle)), port_(port), timings_(timings) {}

std::shared_ptr<GatewayManager> GatewayManager::create(AppHandlePtr app_handle, std::uint16_t port, std::string token,
                                                       GatewayTimings timings) {
  return std::shared_ptr<GatewayManager>(new GatewayManager(std::move(app_handle), port, std::move(token), timings));
}

void GatewayManager::set_state(StateGuard& locked, GatewayState next) {
  *locked = next;
  auto emitted = app_handle_->emit(kGatewayStateEvent, nlohmann::json(std::string(state_name(next))));
  if (!emitted) log().warn("failed to emit gateway-state-changed event: {}", emitted.error());
  log().info("gateway state → {}", state_record_name(next));
}

void GatewayManager::emit_quietly(GatewayState state) {
  (void)app_handle_->emit(kGatewayStateEvent, nlohmann::json(std::string(state_name(state))));
}

std::optional<std::string> GatewayManager::start_error() const {
  std::lock_guard hold(start_error_mutex_);
  return start_error_;
}

void GatewayManager::note_start_error(std::optional<std::string> error) {
  std::lock_guard hold(start_error_mutex_);
  start_error_ = std::move(error);
}

Task<void> GatewayManager::wait_until_not_stopping(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    GatewayState now;
    {
      auto locked = co_await state_.lock();
      now = *locked;
    }
    if (now != GatewayState::Stopping) co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log().warn("timed out waiting for gateway to finish stopping");
      co_return;
    }
    co_await sleep_for(timings_.stopping_poll);
  }
}

Task<std::optional<int>> GatewayManager::child_pid() {
  auto slot = co_await child_.lock();
  if (!*slot) co_return std::nullopt;
  co_return (*slot)->pid();
}

Task<Status> GatewayManager::fail_start(std::string message, bool fatal_prefix) {
  log().error("{}", message);
  append_app_log(fatal_prefix ? "FATAL: " + message : message);
  // Noted before Stopped is announced: whoever hears of it finds the reason.
  note_start_error(message);
  {
    auto locked = co_await state_.lock();
    set_state(locked, GatewayState::Stopped);
  }
  co_return fail(std::move(message));
}

Task<Status> GatewayManager::start() {
  // Test and transition in one hold of the state lock; a stop in progress is waited for first.
  std::uint64_t my_generation = 0;
  {
    auto locked = co_await state_.lock();
    GatewayState seen = *locked;
    if (seen == GatewayState::Stopping) {
      locked.unlock();
      co_await wait_until_not_stopping(timings_.start_waits_for_stop);
      locked = co_await state_.lock();
      seen = *locked;
    }
    if (seen == GatewayState::Starting || seen == GatewayState::Running) {
      log().debug("gateway already {} — skipping start", state_record_name(seen));
      co_return Status{};
    }
    set_state(locked, GatewayState::Starting);
    my_generation = generation_.fetch_add(1) + 1;
    restart_pending_ = false;
  }

  log().info("gateway start — generation={}", my_generation);

  // Paths, resolved anew at every start.
  auto node = node_exe_path(*app_handle_);
  if (!node) co_return co_await fail_start(node.error(), true);
  auto entry = openclaw_entry_path(*app_handle_);
  if (!entry) co_return co_await fail_start(entry.error(), true);
  auto working_dir = gateway_dir(*app_handle_);
  if (!working_dir) co_return co_await fail_start(working_dir.error(), true);
  auto resources = resource_dir(*app_handle_);
  if (!resources) co_return co_await fail_start(resources.error(), true);
  auto state_directory = state_dir();
  if (!state_directory) co_return co_await fail_start(state_directory.error(), true);
  const fs::path runtime_dir = *resources / "runtime";

  // Presence: missing whenever the metadata cannot be read.
  std::error_code ec;
  (void)fs::status(*node, ec);
  if (ec) co_return co_await fail_start("node binary not found at " + node->string(), true);
  (void)fs::status(*entry, ec);
  if (ec) co_return co_await fail_start("gateway entry not found at " + entry->string(), true);

  // A gateway of an earlier run that outlived its program holds the port, and
  // what one that died with it started stays in its group: end them first.
  // Then the port must be free, or a 200 from whoever holds it would pass for
  // our child's.
  const BundledGateway bundle{*node, *entry, *state_directory};
  const auto stale =
      co_await stop_stale_gateway(bundle, port_, timings_.stale_end_wait, timings_.stale_end_poll);
  for (const StaleEnd& end : stale) {
    const bool gateway = end.kind == StaleEnd::Kind::Gateway;
    if (end.ended && gateway) {
      log().warn("stopped a gateway left from an earlier run (pid={})", end.pid);
    } else if (end.ended) {
      log().warn("stopped what a gateway of an earlier run left in its process group (pgid={})", end.pid);
    } else if (gateway) {
      log().warn("a gateway left from an earlier run (pid={}) did not end within {}", end.pid,
                 short_duration(timings_.stale_end_wait));
    } else {
      log().warn("what a gateway of an earlier run left in its process group (pgid={}) did not end within {}",
                 end.pid, short_duration(timings_.stale_end_wait));
    }
  }
  if (port_in_use(port_)) {
    co_return co_await fail_start("gateway port " + std::to_string(port_) + " is already in use by another process",
                                  true);
  }

  // PATH: the bundled runtime folder first.
  std::string path_value = utf8_lossy(runtime_dir.native());
  if (const char* inherited = std::getenv("PATH"); inherited && is_valid_utf8(inherited)) {
    path_value += ":";
    path_value += inherited;
  }

  // The command. The token travels only in the environment: a command
  // line is readable by every local user.
  SpawnSpec spec;
  spec.program = *node;
  spec.args = {entry->string(), "gateway", "--port", std::to_string(port_), "--allow-unconfigured"};
  spec.working_dir = *working_dir;
  spec.environment = child_environment({
      // The folder's bytes as they are: another text would be another folder.
      {"OPENCLAW_STATE_DIR", state_directory->native()},
      {"OPENCLAW_CONFIG_PATH", (*state_directory / "openclaw.json").native()},
      {"OPENCLAW_GATEWAY_TOKEN", token_},
      {"OPENCLAW_NO_RESPAWN", "1"},
      {"OPENCLAW_LENIENT_CONFIG", "1"},
      // Bound to loopback: announcing it on the local network helps no one.
      {"OPENCLAW_DISABLE_BONJOUR", "1"},
      // Its output goes to a file, not a terminal: no colours, whatever TERM
      // says (the gateway's console logger and chalk both honour these).
      {"NO_COLOR", "1"},
      {"FORCE_COLOR", "0"},
      {"PATH", path_value},
  });

  auto executor = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(executor, spec);
  if (!spawned) co_return co_await fail_start("failed to spawn gateway process: " + spawned.error(), false);
  Slot child = spawned->child;
  // Without the record a later run still finds the gateway by its environment.
  if (Status recorded = record_gateway_process(*state_directory, child->pid()); !recorded) {
    log().warn("{}", recorded.error());
  }

  std::string spawned_line =
      "gateway process spawned pid=" + optional_pid(child->pid()) + " gen=" + std::to_string(my_generation);
  log().info("{}", spawned_line);
  append_gateway_log(spawned_line);

  // The child's output goes to the gateway log.
  spawn_detached(executor, forward_output(spawned->stdout_read.release(), "[stdout] "));
  spawn_detached(executor, forward_output(spawned->stderr_read.release(), "[stderr] "));

  // Into the slot. A start that a stop has already overtaken kills its own child
  // instead of storing it: nobody else would ever end it.
  bool stored = false;
  {
    auto slot = co_await child_.lock();
    if (generation_.load() == my_generation) {
      *slot = child;  // a child still there is released, not killed
      stored = true;
    } else {
      (void)child->kill();
    }
  }
  if (stored) spawn_detached(executor, exit_monitor(shared_from_this(), child, my_generation));

  // Health check, for as long as the child lives. Only our child's own
  // answer counts: another process may have taken the port meanwhile.
  // (Named: g++ 12 mishandles temporaries inside a co_await.)
  std::function<bool()> child_ended = [&child] { return child->exited(); };
  std::function<bool()> answered_by_child = [pid = child->pid(), port = port_] { return listens_on(pid, port); };
  bool healthy = co_await wait_until_healthy(port_, timings_.health_deadline,
                                             HealthCheckTimings{timings_.probe_pause, timings_.probe_timeout},
                                             std::move(child_ended), std::move(answered_by_child));

  // A stop (and maybe a newer start) ran meanwhile: leave everything be.
  if (generation_.load() != my_generation) co_return Status{};

  // A child that has ended cannot have been the one that answered.
  if (child->exited()) {
    std::optional<ExitStatus> status = co_await child->wait();
    // Built outside the co_await: g++ 12 mishandles temporaries inside one.
    std::string message = "gateway exited during start-up: ";
    message += status ? status->text() : "exit status unknown";
    co_return co_await fail_start(std::move(message), true);
  }

  // Healthy: Running, unless a stop has begun meanwhile.
  if (healthy) {
    auto locked = co_await state_.lock();
    if (*locked == GatewayState::Starting) {
      // Reset before Running is announced: whoever sees Running sees the new count.
      restart_count_.store(0);
      note_start_error(std::nullopt);
      set_state(locked, GatewayState::Running);
      log().info("gateway is healthy on port {}", port_);
      append_gateway_log("gateway healthy on port " + std::to_string(port_));
    }
    co_return Status{};
  }

  // Never healthy: the child is killed and the gateway stays stopped.
  const std::string timed_out = "gateway health check timed out after " + short_duration(timings_.health_deadline);
  log().warn("{}", timed_out);
  append_app_log("FATAL: " + timed_out);
  co_await force_kill_child(child);
  note_start_error(timed_out);
  {
    auto locked = co_await state_.lock();
    set_state(locked, GatewayState::Stopped);
  }
  co_return Status{};
}

Task<void> GatewayManager::force_kill_child(Slot own) {
  auto slot = co_await child_.lock();
  // Only this start's own child: a newer start's child is never touched.
  if (!*slot || *slot != own) co_return;
  log().info("force-killing gateway child pid={}", optional_pid((*slot)->live_pid()));
  (void)co_await kill_and_reap(**slot);
  slot->reset();
}

Task<std::optional<std::optional<ExitStatus>>> GatewayManager::kill_and_reap(ChildProcess& child) {
  // Every wait is bounded, the one after the second SIGKILL too: a process can
  // outlive the kill of its group (one that left the group, one stuck in the
  // kernel), and the child lock, held by the caller, must not stay taken for it.
  (void)child.kill();
  auto finished = co_await with_timeout(child.wait(), timings_.terminate_wait);
  if (finished) co_return finished;
  log().warn("gateway did not exit within {}, force killing", short_duration(timings_.terminate_wait));
  (void)child.kill();
  (void)co_await with_timeout(child.wait(), timings_.terminate_wait);
  co_return std::nullopt;
}

Task<Status> GatewayManager::stop() {
  {
    auto locked = co_await state_.lock();
    GatewayState seen = *locked;
    if (seen == GatewayState::Stopped) {
      log().debug("gateway already stopped");
      // An automatic restart waiting out its cooldown is called off. Only
      // then: otherwise the next start would not take the next generation.
      if (restart_pending_) {
        restart_pending_ = false;
        generation_.fetch_add(1);
      }
      co_return Status{};
    }
    if (seen == GatewayState::Stopping) {
      log().debug("gateway already stopping — waiting");
      locked.unlock();
      co_await wait_until_not_stopping(timings_.stop_waits_for_stop);
      co_return Status{};
    }
    generation_.fetch_add(1);
    set_state(locked, GatewayState::Stopping);
  }
  co_await terminate_child();
  {
    auto locked = co_await state_.lock();
    set_state(locked, GatewayState::Stopped);
  }
  co_return Status{};
}

Task<void> GatewayManager::terminate_child() {
  auto slot = co_await child_.lock();
  if (!*slot) co_return;
  Slot child = *slot;
  log().info("terminating gateway child pid={}", optional_pid(child->live_pid()));
  if (auto dir = state_dir()) forget_gateway_process(*dir);
  // Asked first: a gateway that ends by itself closes what it was writing
  // and removes its lock file. One that does not is killed.
  std::optional<std::optional<ExitStatus>> finished;
  if (child->terminate()) {
    finished = co_await with_timeout(child->wait(), timings_.shutdown_wait);
    if (!finished) log().warn("gateway did not shut down within {}, killing it", short_duration(timings_.shutdown_wait));
  }
  if (!finished) finished = co_await kill_and_reap(*child);
  if (finished && *finished) {
    log().info("gateway exited with status: {}", (*finished)->text());
  } else if (finished) {
    log().warn("error waiting for gateway exit: {}", "the exit status could not be read");
  }
  slot->reset();
}

Task<Status> GatewayManager::restart() {
  log().info("gateway restart requested");
  Status stopped = co_await stop();
  if (!stopped) co_return stopped;
  co_return co_await start();
}

Task<void> GatewayManager::exit_monitor(std::shared_ptr<GatewayManager> self, Slot child,
                                        std::uint64_t spawn_generation) {
  // Only while the slot still holds this spawn's child.
  {
    auto slot = co_await self->child_.lock();
    if (!*slot || *slot != child) co_return;
  }

  // No lock held while waiting.
  std::optional<ExitStatus> status = co_await child->wait();

  // A stop or a newer start since this spawn has taken over: nothing to do.
  std::uint64_t current = self->generation_.load();
  if (current != spawn_generation) {
    log().debug("exit handler: generation mismatch (spawn={}, current={}), ignoring", spawn_generation, current);
    co_return;
  }

  // The ended child leaves the slot.
  {
    auto slot = co_await self->child_.lock();
    if (*slot == child) slot->reset();
  }

  GatewayState seen;
  {
    auto locked = co_await self->state_.lock();
    seen = *locked;
  }

  if (status) {
    std::string line = "gateway exited: " + status->text() + " (gen=" + std::to_string(spawn_generation) + ")";
    log().info("{}", line);
    append_gateway_log(line);
  } else {
    log().warn("gateway exit status unknown (gen={})", spawn_generation);
  }

  // Only a gateway that was running is restarted: a start in progress reports its own child's end.
  if (seen != GatewayState::Running) co_return;

  // A bounded number of restarts in a row; a healthy start resets the count.
  std::uint32_t attempt = self->restart_count_.fetch_add(1) + 1;
  if (attempt > MAX_RESTART_ATTEMPTS) {
    std::string line = "gateway exceeded max restart count (" + std::to_string(MAX_RESTART_ATTEMPTS) +
                       "), staying stopped";
    log().warn("{}", line);
    append_app_log(line);
    self->note_start_error(line);
    auto locked = co_await self->state_.lock();
    *locked = GatewayState::Stopped;
    self->emit_quietly(GatewayState::Stopped);
    co_return;
  }
  std::string line = "gateway unexpected exit — restart attempt " + std::to_string(attempt) + "/" +
                     std::to_string(MAX_RESTART_ATTEMPTS);
  log().warn("{}", line);
  append_app_log(line);

  // Stopped, with a restart pending: stored and emitted in one hold, without set_state's records.
  {
    auto locked = co_await self->state_.lock();
    *locked = GatewayState::Stopped;
    self->restart_pending_ = true;
    self->emit_quietly(GatewayState::Stopped);
  }

  log().info("waiting {} before auto-restart", short_duration(self->timings_.restart_cooldown));
  co_await sleep_for(self->timings_.restart_cooldown);

  // A stop or start during the cooldown takes over: no restart then.
  current = self->generation_.load();
  if (current != spawn_generation) {
    log().debug("exit handler: generation changed during cooldown (spawn={}, current={}), aborting auto-restart",
                spawn_generation, current);
    co_return;
  }

  Status restarted = co_await self->start();
  if (!restarted) {
    log().error("auto-restart failed: {}", restarted.error());
    append_app_log("auto-restart failed: " + restarted.error());
  }
}

}  // namespace mossgrove
