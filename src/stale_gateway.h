// Recognising a gateway left behind by an earlier run of the program, and a
// port that some other process already serves.
#pragma once

#include <chrono>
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

// What a start ended of an earlier run.
struct StaleEnd {
  enum class Kind {
    Gateway,  // a gateway, with the process group it leads
    Group,    // what a gateway whose own process has gone left in its group
  };
  Kind kind = Kind::Gateway;
  int pid = 0;          // the gateway, or the group's id (the gateway's pid)
  bool ended = false;   // gone within the wait; false: still there after it
};

// Ends what an earlier run left of `bundle` and waits, on the runtime's
// timers, polling every `poll` for at most `limit`, for it to go:
// - the gateway the record names (still running, leading its own process
//   group, started when recorded, its program ended), with its group;
// - or, when that gateway has gone, the processes left in its group that are
//   this user's and carry our state folder in their environment;
// - and, with or without a record, a gateway listening on `port` that its
//   parent adopted: init, the user's service manager, or a parent shown not
//   to have started it.
// Anything else is left alone, and so is all of a running copy's.
Task<std::vector<StaleEnd>> stop_stale_gateway(const BundledGateway& bundle, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::chrono::milliseconds poll);

// True when a listener already holds 127.0.0.1:`port`.
bool port_in_use(std::uint16_t port);

// True when `pid` holds a listening socket that a connection to
// 127.0.0.1:`port` reaches: the one that answers there, since no other can
// bind that beside it. Reads only that process's descriptors.
bool listens_on(int pid, std::uint16_t port);

}  // namespace mossgrove
