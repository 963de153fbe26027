// Recognising a gateway left behind by an earlier run of the program, and a
// port that some other process already serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mossgrove {

// What /proc tells of a live (not zombie) process.
struct ProcessIdentity {
  std::uint64_t start_time = 0;  // clock ticks after boot
  int pgid = 0;
  std::filesystem::path exe;
};
std::optional<ProcessIdentity> identify_process(int pid);

// The id of this boot, so a record from before a restart of the machine
// never matches a process of this one.
std::string boot_id();

// Notes the gateway just spawned, and the program that spawned it, in the
// state directory. Failures are ignored: the record only helps a later run.
void record_gateway_process(const std::filesystem::path& state_dir, int pid);
void forget_gateway_process(const std::filesystem::path& state_dir);

// If the record names a gateway that still runs, that is the bundled
// runtime `runtime_exe`, leads its own process group, started when recorded
// and whose program has ended, kills its group and waits for it to go.
// Returns the id of the gateway so stopped. Anything else is left alone.
std::optional<int> stop_stale_gateway(const std::filesystem::path& state_dir, const std::filesystem::path& runtime_exe);

// True when a listener already holds 127.0.0.1:`port`.
bool port_in_use(std::uint16_t port);

}  // namespace mossgrove
