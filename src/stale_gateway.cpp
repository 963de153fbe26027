// Finding and ending a gateway left from an earlier run, and testing whether a
// port is taken.
#include "stale_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "paths.h"
#include "runtime.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "gateway-process.json";

// The fields of /proc/<pid>/stat that tell who a process is, zombies included.
struct StatFields {
  std::string state;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

std::optional<StatFields> read_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  StatFields out;
  long ppid = 0, pgid = 0, sid = 0;
  fields >> out.state >> ppid >> pgid >> sid;
  std::string skip;
  for (int i = 0; i < 15 && fields; ++i) fields >> skip;  // tty .. nice, itrealvalue
  fields >> out.start_time;
  if (!fields) return std::nullopt;
  out.ppid = static_cast<int>(ppid);
  out.pgid = static_cast<int>(pgid);
  out.sid = static_cast<int>(sid);
  return out;
}

bool is_zombie(const StatFields& stat) { return stat.state == "Z" || stat.state == "X"; }

bool same_process(int pid, std::uint64_t start_time) {
  auto now = identify_process(pid);
  return now && now->start_time == start_time;
}

// A killed multi-threaded process shows its first thread as a zombie while
// the others still tear down and hold its sockets open.
bool threads_left(int pid) {
  std::error_code ec;
  int threads = 0;
  // Stepped with the error-code form: a process that ends meanwhile must not throw.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec))
    ++threads;
  return threads > 1;
}

// A process to end: its id, its start time, and whether it leads a group of its own.
struct Stale {
  int pid = 0;
  std::uint64_t start_time = 0;
  bool own_group = false;
};

bool gone(const Stale& stale) {
  const auto now = read_stat(stale.pid);
  if (!now || now->start_time != stale.start_time) return true;
  return is_zombie(*now) && !threads_left(stale.pid);
}

// Waits, polling every `poll` for at most `limit`, until each of `targets`
// has gone. Not our children: whoever adopted them reaps them; sockets close
// when a process's last thread has gone. True when all went in time.
Task<bool> wait_gone(std::vector<Stale> targets, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(targets, gone);
    if (targets.empty()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(poll);
  }
}

// Kills a gateway, with the group it leads, and waits for it to go; nothing
// when the kill could not be sent.
Task<std::optional<StaleEnd>> end_gateway(Stale stale, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  if (::kill(stale.own_group ? -stale.pid : stale.pid, SIGKILL) != 0) co_return std::nullopt;
  const bool ended = co_await wait_gone(std::vector<Stale>(1, stale), limit, poll);
  co_return StaleEnd{StaleEnd::Kind::Gateway, stale.pid, ended};
}

// Kills this one process, through a descriptor of its own, so that a process
// that has ended and whose id has been reused meanwhile is never hit.
bool kill_process(const Stale& stale) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, stale.pid, 0));
  if (fd < 0) return false;
  const bool sent =
      same_process(stale.pid, stale.start_time) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

// The ids of the processes /proc shows now.
std::vector<int> process_ids() {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

bool owned_by_us(int pid) {
  struct stat st{};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The NUL-separated entries of /proc/<pid>/<file> (cmdline, environ); none
// when it cannot be read.
std::vector<std::string> proc_entries(int pid, const char* file) {
  std::string text;
  std::vector<std::string> entries;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/" + file, text) != 0) return entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    entries.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return entries;
}

// The arguments a process runs with, as /proc shows them now (a process may
// have rewritten them).
std::vector<std::string> command_line(int pid) {
  auto args = proc_entries(pid, "cmdline");
  // A renamed process pads its new name with NULs to the old length.
  while (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// `pid` when it is the bundled gateway with our state folder, run by this user.
std::optional<ProcessIdentity> identify_bundled_gateway(int pid, const BundledGateway& bundle) {
  if (!owned_by_us(pid)) return std::nullopt;
  auto found = identify_process(pid);
  std::error_code ec;
  const fs::path runtime = fs::canonical(bundle.runtime, ec);
  if (!found || ec || found->exe != runtime) return std::nullopt;
  auto named = process_environment_value(pid, "OPENCLAW_STATE_DIR");
  if (!named || *named != bundle.state_dir.native()) return std::nullopt;
  // Once running, the gateway shows only the name it gives itself.
  const auto args = command_line(pid);
  const bool gateway = (args.size() == 1 && args[0] == "openclaw-gateway") ||
                       (args.size() >= 3 && same_file(args[1], bundle.entry) && args[2] == "gateway");
  if (!gateway) return std::nullopt;
  return found;
}

// The user's service manager (`systemd --user`), which makes itself a child
// subreaper: this user's process named systemd in the init.scope of its
// user@<uid>.service, where the manager puts itself.
bool user_service_manager(int pid) {
  if (!owned_by_us(pid)) return false;
  std::string name, groups;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/comm", name) != 0 || name != "systemd\n") return false;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/cgroup", groups) != 0) return false;
  const std::string scope = "/user@" + std::to_string(::getuid()) + ".service/init.scope";
  std::istringstream lines(groups);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with(scope)) return true;  // "<id>:<controllers>:<path>"
  }
  return false;
}

// True when the process that started `pid` is gone and its parent adopted
// it, which only init and a child subreaper do. The kernel does not show
// whether another process is a subreaper, so one counts only when known to
// be one (the user's service manager) or proved to have adopted the process:
// a process gets its session from whoever forks it and leaves it only by
// leading a new one, so a parent that leads no session has kept its own, and
// a child that leads none but sits in another session was not forked by it.
// Any other parent is taken for the starter, in whatever session: the
// gateway is someone's, and the start reports the port in use.
bool left_behind(int pid, const ProcessIdentity& process) {
  if (process.ppid == 1) return true;
  auto parent = identify_process(process.ppid);
  if (!parent) return false;
  if (user_service_manager(process.ppid)) return true;
  return process.sid != pid && parent->sid != process.ppid && parent->sid != process.sid;
}

// Of group `pgid`, the processes started no earlier than `since` that are
// this user's and carry `state_dir` as their OPENCLAW_STATE_DIR.
std::vector<Stale> group_leftovers(int pgid, std::uint64_t since, const fs::path& state_dir) {
  std::vector<Stale> found;
  for (int pid : process_ids()) {
    if (pid == ::getpid()) continue;
    auto id = identify_process(pid);
    if (!id || id->pgid != pgid || id->start_time < since || !owned_by_us(pid)) continue;
    auto named = process_environment_value(pid, "OPENCLAW_STATE_DIR");
    if (!named || *named != state_dir.native()) continue;
    found.push_back({pid, id->start_time, false});
  }
  return found;
}

enum class RecordVerdict { None, OwnerRuns, Stale, GatewayGone };

// What the record says: nothing usable; a gateway whose program still runs
// (another window of ours keeps it); a gateway of ours to end; or a gateway
// of ours that has gone, whose group may hold what it started.
RecordVerdict read_record(const BundledGateway& bundle, Stale& stale) {
  std::string text;
  if (file_io::read_whole_file(bundle.state_dir / kRecordFile, text) != 0) return RecordVerdict::None;
  auto record = nlohmann::json::parse(text, nullptr, false);
  int pid = 0, owner_pid = 0;
  std::uint64_t start_time = 0, owner_start_time = 0;
  std::string boot;
  try {
    pid = record.at("pid").get<int>();
    start_time = record.at("startTime").get<std::uint64_t>();
    boot = record.at("bootId").get<std::string>();
    owner_pid = record.at("ownerPid").get<int>();
    owner_start_time = record.at("ownerStartTime").get<std::uint64_t>();
  } catch (const nlohmann::json::exception&) {
    forget_gateway_process(bundle.state_dir);
    return RecordVerdict::None;
  }
  if (boot == boot_id() && same_process(owner_pid, owner_start_time)) return RecordVerdict::OwnerRuns;
  forget_gateway_process(bundle.state_dir);
  if (boot != boot_id() || pid <= 1) return RecordVerdict::None;
  stale = {pid, start_time, true};
  // While any process of group `pid` lives, the id is not given to another
  // process: a group of that id without its leader is what the gateway left.
  // An id that now names a process started at another time tells that the
  // gateway's group has emptied.
  const auto now = read_stat(pid);
  if (!now || (now->start_time == start_time && is_zombie(*now))) return RecordVerdict::GatewayGone;
  auto found = identify_bundled_gateway(pid, bundle);
  if (!found || found->start_time != start_time || found->pgid != pid) return RecordVerdict::None;
  return RecordVerdict::Stale;
}

// A listener on our port that is our gateway and was left behind.
std::optional<Stale> left_behind_listener(const BundledGateway& bundle, std::uint16_t port) {
  for (int pid : listeners_on_port(port)) {
    if (pid == ::getpid()) continue;
    auto found = identify_bundled_gateway(pid, bundle);
    if (!found || !left_behind(pid, *found)) continue;
    return Stale{pid, found->start_time, found->pgid == pid};
  }
  return std::nullopt;
}

// The inodes of the listening sockets on `port` in one of /proc/net/tcp(6);
// with `loopback_v4`, only those that a connection to 127.0.0.1 can reach.
void listening_inodes(const char* table, std::uint16_t port, std::vector<std::string>& inodes,
                      bool loopback_v4 = false) {
  std::string text;
  if (file_io::read_whole_file(table, text) != 0) return;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    const std::string address = local.substr(0, colon);
    const bool reaches = address == "0100007F" || address == "00000000" ||
                         address == std::string(32, '0') || address == "0000000000000000FFFF00000100007F";
    if (local_port == port && inode != "0" && (!loopback_v4 || reaches)) inodes.push_back(inode);
  }
}

// The inodes of the listening sockets on `port`, IPv4 and IPv6.
std::vector<std::string> port_inodes(std::uint16_t port, bool loopback_v4 = false) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes, loopback_v4);
  listening_inodes("/proc/net/tcp6", port, inodes, loopback_v4);
  return inodes;
}

// True when the process at /proc/<pid> `process` has one of `inodes` open.
bool holds_any(const fs::path& process, const std::vector<std::string>& inodes) {
  std::error_code ec;
  for (fs::directory_iterator it(process / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    if (std::find(inodes.begin(), inodes.end(), target.substr(8, target.size() - 9)) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<ProcessIdentity> identify_process(int pid) {
  auto stat = read_stat(pid);
  if (!stat || is_zombie(*stat)) return std::nullopt;
  ProcessIdentity id;
  id.start_time = stat->start_time;
  id.ppid = stat->ppid;
  id.pgid = stat->pgid;
  id.sid = stat->sid;
  std::error_code ec;
  id.exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return id;
}

std::string boot_id() {
  std::string text;
  if (file_io::read_whole_file("/proc/sys/kernel/random/boot_id", text) != 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Status record_gateway_process(const fs::path& state_dir, int pid) {
  auto gateway = identify_process(pid);
  auto owner = identify_process(::getpid());
  if (!gateway || !owner) return fail("failed to write gateway-process.json: the process has already ended");
  nlohmann::json record = {{"pid", pid},
                           {"startTime", gateway->start_time},
                           {"bootId", boot_id()},
                           {"ownerPid", ::getpid()},
                           {"ownerStartTime", owner->start_time}};
  // Replaced whole: never through a link planted under its name, never left empty by a full disk.
  const std::string failed = "failed to write gateway-process.json: ";
  return file_io::save_private_file(state_dir / kRecordFile, record.dump() + "\n",
                                    file_io::SaveTexts::alike(failed, failed));
}

void forget_gateway_process(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / kRecordFile, ec);
}

std::vector<int> listeners_on_port(std::uint16_t port) {
  const auto inodes = port_inodes(port);
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  for (int pid : process_ids()) {
    if (holds_any(fs::path("/proc") / std::to_string(pid), inodes)) pids.push_back(pid);
  }
  return pids;
}

std::optional<std::string> process_environment_value(int pid, std::string_view name) {
  for (const std::string& entry : proc_entries(pid, "environ")) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

Task<std::vector<StaleEnd>> stop_stale_gateway(const BundledGateway& bundle, std::uint16_t port,
                                              std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  std::vector<StaleEnd> ended;
  Stale stale;
  const RecordVerdict verdict = read_record(bundle, stale);
  if (verdict == RecordVerdict::OwnerRuns) co_return ended;
  if (verdict == RecordVerdict::Stale) {
    if (auto end = co_await end_gateway(stale, limit, poll)) ended.push_back(*end);
    co_return ended;
  }
  if (verdict == RecordVerdict::GatewayGone) {
    // The gateway died with its program; what it started stays in its group.
    auto members = group_leftovers(stale.pid, stale.start_time, bundle.state_dir);
    std::erase_if(members, [](const Stale& member) { return !kill_process(member); });
    if (!members.empty()) {
      const bool all_gone = co_await wait_gone(std::move(members), limit, poll);
      ended.push_back({StaleEnd::Kind::Group, stale.pid, all_gone});
    }
  }
  if (auto found = left_behind_listener(bundle, port)) {
    if (auto end = co_await end_gateway(*found, limit, poll)) ended.push_back(*end);
  }
  co_return ended;
}

bool port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of an earlier gateway waiting out TIME_WAIT do not count.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

bool listens_on(int pid, std::uint16_t port) {
  const auto inodes = port_inodes(port, true);
  return !inodes.empty() && holds_any(fs::path("/proc") / std::to_string(pid), inodes);
}

}  // namespace mossgrove
