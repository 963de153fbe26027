// Helpers for the gateway supervision tests: free loopback ports, reading the
// two log files, waiting for a condition, and making sure that no gateway
// process outlives its test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ports.h"

namespace mossgrove::testing {

// The messages of a log file, without their "[time] " prefix.
inline std::vector<std::string> log_messages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto close = line.find("] ");
    out.push_back(line.rfind('[', 0) == 0 && close != std::string::npos ? line.substr(close + 2) : line);
  }
  return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const auto& l : lines)
    if (l == wanted) return true;
  return false;
}

inline bool contains_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// True while any process is left in process group `pgid`.
inline bool group_alive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// True once group `pgid` is empty. Members killed with their leader may stay
// zombies for a moment until init has reaped them, so this waits a little.
inline bool group_gone(int pgid) {
  return eventually([&] { return !group_alive(pgid); }, std::chrono::seconds(5));
}

// The ids in the "gateway process spawned pid=Some(N) gen=G" lines.
inline std::set<int> spawned_pids(const std::filesystem::path& gateway_log) {
  std::set<int> pids;
  for (const auto& m : log_messages(gateway_log)) {
    const std::string prefix = "gateway process spawned pid=Some(";
    if (m.rfind(prefix, 0) == 0) pids.insert(std::stoi(m.substr(prefix.size())));
  }
  return pids;
}

// The test's environment with `env` added, each entry "NAME=value"; built
// without setenv, which would race with the runtime's threads reading it.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

// The argument and environment arrays of an execve, built before a fork (the
// test has threads of its own); `env` is added to the test's environment.
class ExecArrays {
 public:
  ExecArrays(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env)
      : strings_(std::move(argv)), entries_(environment_with(env)) {
    for (auto& a : strings_) args_.push_back(a.data());
    args_.push_back(nullptr);
    for (auto& e : entries_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  char* const* args() { return args_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_, entries_;
  std::vector<char*> args_, envp_;
};

// In a forked launcher: starts `exec` in `cwd` in a process group of its
// own, writes its id to `out` and ends, leaving the child to whoever adopts it.
[[noreturn]] inline void launch_in_own_group(ExecArrays& exec, const std::filesystem::path& cwd, int out) {
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out);
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) == 0) ::execve(exec.args()[0], exec.args(), exec.envp());
    ::_exit(127);
  }
  (void)!::write(out, &child, sizeof child);
  ::_exit(0);
}

// A gateway started by hand from a shell that has gone since: its parent is
// whoever adopted it, as for a gateway left by an earlier version. Its id
// comes back through a pipe; `env` is added to the test's environment.
inline pid_t start_orphan(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  ExecArrays exec(argv, env);
  int ids[2];
  if (::pipe(ids) != 0) return -1;
  pid_t shell = ::fork();
  if (shell == 0) {
    ::close(ids[0]);
    launch_in_own_group(exec, cwd, ids[1]);
  }
  ::close(ids[1]);
  pid_t gateway = -1;
  if (::read(ids[0], &gateway, sizeof gateway) != sizeof gateway) gateway = -1;
  ::close(ids[0]);
  ::waitpid(shell, nullptr, 0);
  return gateway;
}

// A process adopted by a reaper in another session, as `systemd --user`
// adopts what a program of a desktop session left: the reaper (a subreaper
// of its own) starts a launcher in a new session, which starts the process
// in a group of its own and ends. Both are gone with this object.
class AdoptedProcess {
 public:
  AdoptedProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    ExecArrays exec(argv, env);
    int ids[2];
    if (::pipe(ids) != 0) return;
    reaper_ = ::fork();
    if (reaper_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      ::close(ids[0]);
      if (::fork() == 0) {
        ::setsid();
        launch_in_own_group(exec, cwd, ids[1]);
      }
      ::close(ids[1]);
      while (::wait(nullptr) > 0 || errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ids[1]);
    if (::read(ids[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    ::close(ids[0]);
  }
  ~AdoptedProcess() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (reaper_ > 0) ::waitpid(reaper_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  pid_t reaper() const { return reaper_; }

 private:
  pid_t reaper_ = -1;
  pid_t pid_ = -1;
};

// The live processes of process group `pgid`.
inline int count_in_group(int pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != "Z" && state != "X") ++n;
  }
  return n;
}

// Kills whatever process group a test spawned, whatever state it ended in.
class GroupReaper {
 public:
  explicit GroupReaper(std::filesystem::path gateway_log) : log_(std::move(gateway_log)) {}
  ~GroupReaper() {
    for (int pid : spawned_pids(log_)) ::kill(-pid, SIGKILL);
  }

 private:
  std::filesystem::path log_;
};

}  // namespace mossgrove::testing
