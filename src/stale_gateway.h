// Recognising a gateway left behind by an earlier run of the program, and a
// port that some other process already serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "task.h"

namespace mossgrove {

// What /proc tells of a live (not zombie) process.
struct ProcessIdentity {
  std::uint64_t start_time = 0;  // clock ticks after boot
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  std::filesystem::path exe;
};
std::optional<ProcessIdentity> identify_process(int pid);

// What a start of this program spawns: the bundled runtime running the
// bundled gateway with this state folder.
struct BundledGateway {
  std::filesystem::path runtime;    // runtime/node
  std::filesystem::path entry;      // the gateway's entry script
  std::filesystem::path state_dir;  // its OPENCLAW_STATE_DIR
};

// `pid` when it is such a gateway, run by this user.
std::optional<ProcessIdentity> identify_bundled_gateway(int pid, const BundledGateway& bundle);

// True when the process that started `process` is gone: it has been adopted
// by init, or by a reaper (such as `systemd --user`) in another session
// than its own, which its starter gave it. A process whose parent is alive
// is someone's child.
bool left_behind(const ProcessIdentity& process);

// The id of this boot, so a record from before a restart of the machine
// never matches a process of this one.
std::string boot_id();

// Notes the gateway just spawned, and the program that spawned it, in the
// state directory. Fails with "failed to write gateway-process.json: …".
Status record_gateway_process(const std::filesystem::path& state_dir, int pid);
void forget_gateway_process(const std::filesystem::path& state_dir);

// The processes that hold a listening TCP socket (IPv4 or IPv6) on `port`,
// among those whose descriptors this user may read.
std::vector<int> listeners_on_port(std::uint16_t port);

// The value of `name` in the environment a process was started with.
std::optional<std::string> process_environment_value(int pid, std::string_view name);

// Ends a gateway left by an earlier run, and the process group it leads, and
// waits, on the runtime's timers, for it to go. Such a gateway is `bundle`
// and either the one the record names (still running, leading its own
// process group, started when recorded, its program ended), or, with or
// without a record, one listening on `port` that was left behind. Returns
// the id of the gateway so ended; anything else is left alone.
Task<std::optional<int>> stop_stale_gateway(const BundledGateway& bundle, std::uint16_t port);

// True when a listener already holds 127.0.0.1:`port`.
bool port_in_use(std::uint16_t port);

// True when `pid` holds a listening socket that a connection to
// 127.0.0.1:`port` reaches: the one that answers there, since no other can
// bind that beside it. Reads only that process's descriptors.
bool listens_on(int pid, std::uint16_t port);

}  // namespace mossgrove
