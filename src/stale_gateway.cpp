// Finding and ending a gateway left from an earlier run, and testing whether a
// port is taken.
#include "stale_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "file_io.h"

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

void record_gateway_process(const fs::path& state_dir, int pid) {
  auto gateway = identify_process(pid);
  auto owner = identify_process(::getpid());
  if (!gateway || !owner) return;
  nlohmann::json record = {{"pid", pid},
                           {"startTime", gateway->start_time},
                           {"bootId", boot_id()},
                           {"ownerPid", ::getpid()},
                           {"ownerStartTime", owner->start_time}};
  (void)file_io::write_whole_file(state_dir / kRecordFile, record.dump() + "\n", 0600, false);
}

void forget_gateway_process(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / kRecordFile, ec);
}

std::optional<int> stop_stale_gateway(const fs::path& state_dir, const fs::path& runtime_exe) {
  std::string text;
  if (file_io::read_whole_file(state_dir / kRecordFile, text) != 0) return std::nullopt;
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
    return std::nullopt;
  }
  // A program that still runs (another window of ours) keeps its gateway.
  if (boot == boot_id() && same_process(owner_pid, owner_start_time)) return std::nullopt;
  forget_gateway_process(state_dir);
  if (boot != boot_id()) return std::nullopt;
  auto found = identify_process(pid);
  std::error_code ec;
  fs::path runtime = fs::canonical(runtime_exe, ec);
  if (!found || ec || found->start_time != start_time || found->pgid != pid || found->exe != runtime) {
    return std::nullopt;
  }
  if (::kill(-pid, SIGKILL) != 0) return std::nullopt;
  // Not our child any more: whoever adopted it reaps it; its sockets close
  // when its last thread has gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((same_process(pid, start_time) || threads_left(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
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
