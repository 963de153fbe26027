// The one translation unit that compiles Boost.Process (v2). It works with
// std::filesystem so that no Boost library needs linking.
#define BOOST_PROCESS_USE_STD_FS 1

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

// The v2 headers of this Boost use these without including them.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>
#include <boost/process/v2/src.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include "file_io.h"

namespace mossgrove {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

std::string ExitStatus::text() const {
  if (!signaled) return "exit code: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(code);
  std::string text = "signal: " + std::to_string(code);
  if (abbrev) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

struct ChildProcess::State {
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(std::optional<ExitStatus>)> resume;
  };

  int pid = -1;
  UniqueFd pidfd;
  mutable std::mutex mutex;
  bool collected = false;
  std::optional<ExitStatus> status;
  std::vector<Waiter> waiters;

  // Reaps the (already ended) child and hands its status to every waiter.
  void collect(int wait_flags) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, wait_flags);
    } while (r < 0 && errno == EINTR);
    std::optional<ExitStatus> got;
    if (r == pid) {
      if (WIFEXITED(raw)) got = ExitStatus{false, WEXITSTATUS(raw)};
      else if (WIFSIGNALED(raw)) got = ExitStatus{true, WTERMSIG(raw)};
    }
    std::vector<Waiter> woken;
    {
      std::lock_guard hold(mutex);
      collected = true;
      status = got;
      woken.swap(waiters);
    }
    for (auto& w : woken) {
      asio::post(w.executor, [resume = std::move(w.resume), got]() mutable { std::move(resume)(got); });
    }
  }
};

namespace {

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Launches run against a context of their own that never runs: the forked
// child then touches no state shared with the runtime's busy threads.
std::mutex& launch_mutex() {
  static std::mutex m;
  return m;
}
asio::io_context& launch_context() {
  static asio::io_context ctx;
  return ctx;
}

// In the child: its own process group, and no inherited descriptors beyond
// the ones the launcher keeps (it leaves gaps below its error pipe open).
struct IsolateChild {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                                          const char* const*) {
    if (::setpgid(0, 0) != 0) return boost::system::error_code(errno, boost::system::system_category());
    int highest = 2;
    for (int fd : launcher.fd_whitelist) highest = std::max(highest, fd);
    for (int fd = 3; fd < highest; ++fd) {
      bool keep = false;
      for (int kept : launcher.fd_whitelist) keep = keep || kept == fd;
      if (!keep) ::close(fd);
    }
    return {};
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void watch_exit(const asio::any_io_executor& executor, std::shared_ptr<ChildProcess::State> state) {
  int watch_fd = ::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) {
    // Cannot watch through the runtime: a thread of its own waits instead.
    std::thread([state] { state->collect(0); }).detach();
    return;
  }
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, watch_fd);
  // A process descriptor becomes readable when the process has ended.
  descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                         [descriptor, state](const boost::system::error_code& ec) {
                           if (ec == asio::error::operation_aborted) return;  // runtime shutting down
                           if (ec) {
                             std::thread([state] { state->collect(0); }).detach();
                             return;
                           }
                           state->collect(0);
                         });
}

}  // namespace

Result<ChildProcess::Spawned> ChildProcess::spawn(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  std::vector<const char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const auto& entry : spec.environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);

  int pid = -1;
  {
    std::lock_guard hold(launch_mutex());
    bp::posix::default_launcher launcher;
    launcher.env = envp.data();
    boost::system::error_code ec;
    auto process = launcher(launch_context().get_executor(), ec, spec.program, spec.args,
                            bp::process_start_dir(spec.working_dir),
                            bp::process_stdio{{}, out->second.get(), err->second.get()}, IsolateChild{});
    if (ec) {
      return fail(ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message());
    }
    pid = process.id();
    process.detach();  // its lifetime is ours to manage, never killed on release
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->pidfd = UniqueFd(open_pidfd(pid));
  if (!state->pidfd) {
    // Not reaped yet, so the id is still this child's.
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error_text(error));
  }
  watch_exit(executor, state);

  Spawned spawned{std::shared_ptr<ChildProcess>(new ChildProcess(state, pid)), std::move(out->first),
                  std::move(err->first)};
  return spawned;
}

ChildProcess::~ChildProcess() = default;

std::optional<int> ChildProcess::live_pid() const {
  std::lock_guard hold(state_->mutex);
  if (state_->collected) return std::nullopt;
  return pid_;
}

bool ChildProcess::exited() const {
  std::lock_guard hold(state_->mutex);
  return state_->collected;
}

Status ChildProcess::kill() {
  std::lock_guard hold(state_->mutex);
  // Until collected the group id cannot have been reused: its leader, alive
  // or a zombie, still holds it.
  if (state_->collected) return {};
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (signal_pidfd(state_->pidfd.get(), SIGKILL) == 0) return {};
  return fail(os_error_text(errno));
}

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait() {
  {
    std::lock_guard hold(state_->mutex);
    if (state_->collected) co_return state_->status;
  }
  auto executor = co_await asio::this_coro::executor;
  // Raw captures only: g++ 12 destroys a by-value capture of an initiation
  // inside a co_await expression twice. The caller keeps this object alive.
  State* state = state_.get();
  std::optional<ExitStatus> got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ExitStatus>)>(
      [state, &executor](auto handler) {
        std::unique_lock hold(state->mutex);
        if (state->collected) {
          auto status = state->status;
          hold.unlock();
          asio::post(executor, [resume = std::move(handler), status]() mutable { std::move(resume)(status); });
          return;
        }
        state->waiters.push_back({executor, std::move(handler)});
      },
      asio::use_awaitable);
  co_return got;
}

}  // namespace mossgrove
