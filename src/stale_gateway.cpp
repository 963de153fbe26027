// Finding and ending a gateway left from an earlier run, and testing whether a
// port is taken.
#include "stale_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "runtime.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "gateway-process.json";

bool same_process(int pid, std::uint64_t start_time) {
  auto now = identify_process(pid);
  return now && now->start_time == start_time;
}

// A killed multi-threaded process shows its first thread as a zombie while
// the others still tear down and hold its sockets open.
bool threads_left(int pid) {
  std::error_code ec;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  return std::distance(tasks, fs::directory_iterator()) > 1;
}

// A process to end: its id, its start time, and whether it leads a group of its own.
struct Stale {
  int pid = 0;
  std::uint64_t start_time = 0;
  bool own_group = false;
};

// Not our child any more: whoever adopted it reaps it; its sockets close
// when its last thread has gone.
Task<bool> end_and_wait(const Stale& stale) {
  if (::kill(stale.own_group ? -stale.pid : stale.pid, SIGKILL) != 0) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((same_process(stale.pid, stale.start_time) || threads_left(stale.pid)) &&
         std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

enum class RecordVerdict { None, OwnerRuns, Stale };

// What the record says: nothing usable, a gateway whose program still runs
// (another window of ours keeps it), or a gateway of ours to end.
RecordVerdict read_record(const fs::path& state_dir, const fs::path& runtime_exe, Stale& stale) {
  std::string text;
  if (file_io::read_whole_file(state_dir / kRecordFile, text) != 0) return RecordVerdict::None;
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
    forget_gateway_process(state_dir);
    return RecordVerdict::None;
  }
  if (boot == boot_id() && same_process(owner_pid, owner_start_time)) return RecordVerdict::OwnerRuns;
  forget_gateway_process(state_dir);
  if (boot != boot_id()) return RecordVerdict::None;
  auto found = identify_process(pid);
  std::error_code ec;
  fs::path runtime = fs::canonical(runtime_exe, ec);
  if (!found || ec || found->start_time != start_time || found->pgid != pid || found->exe != runtime) {
    return RecordVerdict::None;
  }
  stale = {pid, start_time, true};
  return RecordVerdict::Stale;
}

bool owned_by_us(int pid) {
  struct stat st{};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// A listener on our port that this user started with our state folder, and
// whose parent is not a running copy of this program (which keeps it).
std::optional<Stale> gateway_by_environment(const fs::path& state_dir, std::uint16_t port) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (int pid : listeners_on_port(port)) {
    if (pid == ::getpid() || !owned_by_us(pid)) continue;
    auto named = process_environment_value(pid, "OPENCLAW_STATE_DIR");
    if (!named || *named != state_dir.native()) continue;
    auto found = identify_process(pid);
    if (!found) continue;
    std::error_code parent_ec;
    fs::path parent = fs::read_symlink("/proc/" + std::to_string(found->ppid) + "/exe", parent_ec);
    if (!ec && !parent_ec && parent == self) continue;
    return Stale{pid, found->start_time, found->pgid == pid};
  }
  return std::nullopt;
}

// The inodes of the listening sockets on `port` in one of /proc/net/tcp(6).
void listening_inodes(const char* table, std::uint16_t port, std::vector<std::string>& inodes) {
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
    if (local_port == port && inode != "0") inodes.push_back(inode);
  }
}

}  // namespace

std::optional<ProcessIdentity> identify_process(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgid = 0;
  fields >> state >> ppid >> pgid;
  std::string skip;
  for (int i = 0; i < 16 && fields; ++i) fields >> skip;  // session .. nice, itrealvalue
  ProcessIdentity id;
  fields >> id.start_time;
  if (!fields || state == "Z" || state == "X") return std::nullopt;
  id.ppid = static_cast<int>(ppid);
  id.pgid = static_cast<int>(pgid);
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
  if (int err = file_io::write_whole_file(state_dir / kRecordFile, record.dump() + "\n", 0600, false); err != 0) {
    return fail("failed to write gateway-process.json: " + os_error_text(err));
  }
  return {};
}

void forget_gateway_process(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / kRecordFile, ec);
}

std::vector<int> listeners_on_port(std::uint16_t port) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      const std::string inode = target.substr(8, target.size() - 9);
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

std::optional<std::string> process_environment_value(int pid, std::string_view name) {
  std::string environ_text;
  if (file_io::read_whole_file("/proc/" + std::to_string(pid) + "/environ", environ_text) != 0) return std::nullopt;
  std::size_t start = 0;
  while (start < environ_text.size()) {
    std::size_t end = environ_text.find('\0', start);
    if (end == std::string::npos) end = environ_text.size();
    std::string_view entry(environ_text.data() + start, end - start);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

Task<std::optional<int>> stop_stale_gateway(const fs::path& state_dir, const fs::path& runtime_exe,
                                            std::uint16_t port) {
  Stale stale;
  const RecordVerdict verdict = read_record(state_dir, runtime_exe, stale);
  if (verdict == RecordVerdict::OwnerRuns) co_return std::nullopt;
  if (verdict != RecordVerdict::Stale) {
    auto found = gateway_by_environment(state_dir, port);
    if (!found) co_return std::nullopt;
    stale = *found;
  }
  if (!co_await end_and_wait(stale)) co_return std::nullopt;
  co_return stale.pid;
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

}  // namespace mossgrove
