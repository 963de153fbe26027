// A child process with piped output, in a process group of its own. Its exit
// is collected once, by one watcher on the runtime, and shared with every
// waiter, so waiting never needs a lock and a kill can always reach it. The
// group does not outlive its leader: once the child has ended, whatever is
// left in its group is killed before the exit is collected.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "result.h"
#include "task.h"

namespace mossgrove {

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when `signaled`

  // "exit code: 1", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path working_dir;
  std::vector<std::string> environment;  // the whole environment, "NAME=value"
};

class ChildProcess {
 public:
  struct Spawned;

  // Starts the program with standard input inherited and standard output and
  // standard error piped; the exit watcher runs on `executor`. Fails with the
  // operating system's error text.
  static Result<Spawned> spawn(const boost::asio::any_io_executor& executor, const SpawnSpec& spec);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The id while the exit has not been collected yet.
  std::optional<int> live_pid() const;

  // SIGKILL to the child's process group. Success also when the exit has
  // already been collected (then it does nothing).
  Status kill();

  // SIGTERM to the child's process group, asking it to end by itself; as
  // `kill` otherwise.
  Status terminate();

  // The exit status once collected; every waiter gets the same one. Empty
  // when it could not be read.
  Task<std::optional<ExitStatus>> wait();

  // True once the exit has been collected.
  bool exited() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state, int pid) : state_(std::move(state)), pid_(pid) {}
  Status signal_group(int signal);
  std::shared_ptr<State> state_;
  int pid_;
};

struct ChildProcess::Spawned {
  std::shared_ptr<ChildProcess> child;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

}  // namespace mossgrove
