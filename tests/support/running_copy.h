// Another copy of the program's gateway supervision (tests/support/
// gateway_copy.cpp), started from a copy of its file, with the test's HOME.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/gateway_test_support.h"

namespace mossgrove::testing {

// Runs, in a process group of its own, a copy of gateway_copy placed at
// `binary`, which starts the gateway of `resources` on `port`; it stops that
// gateway and ends when destroyed.
class RunningCopy {
 public:
  RunningCopy(const std::filesystem::path& binary, std::uint16_t port,
              const std::filesystem::path& resources = MOSSGROVE_BUILD_DIR) {
    std::filesystem::create_directories(binary.parent_path());
    std::filesystem::copy_file(std::filesystem::path(MOSSGROVE_BUILD_DIR) / "tests" / "gateway_copy", binary);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string port_text = std::to_string(port);
    std::string path = binary.string(), resource_dir = resources.string();
    char* argv[] = {path.data(), const_cast<char*>(port_text.c_str()), resource_dir.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~RunningCopy() {
    if (input_ >= 0) ::close(input_);  // the copy stops its gateway and ends
    using namespace std::chrono_literals;
    if (pid_ > 0 && !eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  pid_t pid() const { return pid_; }
  // The line it prints once its start has ended.
  std::string outcome() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Ends the copy as kill -9 would, alone: its gateway gets its parent-death signal.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace mossgrove::testing
