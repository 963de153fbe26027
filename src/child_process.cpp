// The one translation unit that compiles Boost.Process (v2). It works with
// std::filesystem so that no Boost library needs linking.
#define BOOST_PROCESS_USE_STD_FS 1

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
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
    asio::execution_context* context;
    asio::any_completion_handler<void(std::optional<ExitStatus>)> resume;
  };

  int pid = -1;
  UniqueFd pidfd;
  mutable std::mutex mutex;
  bool collected = false;
  std::optional<ExitStatus> status;
  std::vector<Waiter> waiters;

  // Reaps the child and hands its status to every waiter. What the child
  // left in its group (a tool, a plugin's child) is killed first, while the
  // unreaped leader still holds the group id. The reap and the mark happen
  // in one hold of the mutex that kill takes: a kill never meets a reaped,
  // maybe recycled, process group id. The waiters are posted to in
  // that hold too: a runtime that ends takes its waiters out under it first
  // (ExitWaiters), so nothing is ever posted to a runtime that is gone.
  // `wait_first` waits for the end without reaping, outside the mutex, for a
  // child that may still run.
  void collect(bool wait_first) {
    if (wait_first) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard hold(mutex);
    ::kill(-pid, SIGKILL);
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    std::optional<ExitStatus> got;
    if (r == pid) {
      if (WIFEXITED(raw)) got = ExitStatus{false, WEXITSTATUS(raw)};
      else if (WIFSIGNALED(raw)) got = ExitStatus{true, WTERMSIG(raw)};
    }
    collected = true;
    status = got;
    for (auto& w : waiters) {
      asio::post(w.executor, [resume = std::move(w.resume), got]() mutable { std::move(resume)(got); });
    }
    waiters.clear();
  }
};

namespace {

// The waits for exits parked in the children of one runtime (an execution
// context). Its shutdown, which comes before the runtime's own queues go,
// takes them out and ends them there: none is posted to a runtime that is
// gone (an exit collected later, by a fallback thread, finds none), and the
// waiting tasks, which may hold their ChildProcess, no longer keep it alive
// in a cycle through its state.
class ExitWaiters : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ExitWaiters(asio::execution_context& context) : service(context) {}

  void track(const std::shared_ptr<ChildProcess::State>& state) {
    std::lock_guard hold(mutex_);
    std::erase_if(states_, [](const auto& known) { return known.expired(); });
    for (const auto& known : states_)
      if (!known.owner_before(state) && !state.owner_before(known)) return;
    states_.push_back(state);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<ChildProcess::State>> states;
    {
      std::lock_guard hold(mutex_);
      states.swap(states_);
    }
    for (const auto& weak : states) {
      auto state = weak.lock();
      if (!state) continue;
      std::vector<ChildProcess::State::Waiter> ours;
      {
        std::lock_guard hold(state->mutex);
        auto& waiters = state->waiters;
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->context == &context()) {
            ours.push_back(std::move(*it));
            it = waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Ended outside the lock: their tasks may drop the last hold on `state`.
      ours.clear();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ChildProcess::State>> states_;
};

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Launches run against a context of their own that never runs: the forked
// child then touches no state shared with the runtime's busy threads.
asio::io_context& launch_context() {
  static asio::io_context* ctx = new asio::io_context();
  return *ctx;
}

// Every fork happens on this one thread, which lives as long as the process:
// a child's parent-death signal fires when the thread that forked it ends,
// so only such a thread ties the child to the life of the whole program.
class LaunchThread {
 public:
  static LaunchThread& instance() {
    static LaunchThread* thread = new LaunchThread();
    return *thread;
  }

  template <class F>
  auto run(F job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard hold(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  LaunchThread() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "child-launcher");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock hold(mutex_);
          ready_.wait(hold, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// In the child: its own process group, killed when the program ends however
// it ends, and no inherited descriptors beyond the ones the launcher keeps
// (it leaves gaps below its error pipe open). Only async-signal-safe calls:
// the child is a copy of a multi-threaded process.
struct IsolateChild {
  pid_t parent = ::getpid();

  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                                          const char* const*) {
    if (::setpgid(0, 0) != 0) return boost::system::error_code(errno, boost::system::system_category());
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return boost::system::error_code(errno, boost::system::system_category());
    // The program died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    int highest = 2;
    for (int fd : launcher.fd_whitelist) highest = std::max(highest, fd);
    for (int fd = 3; fd < highest; ++fd) {
      bool keep = false;
      for (int kept : launcher.fd_whitelist) keep = keep || kept == fd;
      if (!keep) ::close(fd);
    }
    return {};
  }

  // Exec failed, the error is reported through the launcher's pipe. Never
  // exit(): static destructors in a copy of a multi-threaded process may
  // wait forever on locks that threads of the parent held at the fork.
  // (Variadic: this Boost tests for the hook with one signature and calls
  // it with another.)
  template <class... Args>
  void on_exec_error(Args&&...) const {
    ::_exit(127);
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
    std::thread([state] { state->collect(true); }).detach();
    return;
  }
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, watch_fd);
  // A process descriptor becomes readable when the process has ended.
  descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                         [descriptor, state](const boost::system::error_code& ec) {
                           if (ec == asio::error::operation_aborted) return;  // runtime shutting down
                           if (ec) {
                             std::thread([state] { state->collect(true); }).detach();
                             return;
                           }
                           state->collect(false);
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

  Result<int> launched = LaunchThread::instance().run([&]() -> Result<int> {
    bp::posix::default_launcher launcher;
    launcher.env = envp.data();
    boost::system::error_code ec;
    auto process = launcher(launch_context().get_executor(), ec, spec.program, spec.args,
                            bp::process_start_dir(spec.working_dir),
                            bp::process_stdio{{}, out->second.get(), err->second.get()}, IsolateChild{});
    if (ec) {
      // A child forked before the failure has ended by now: reap it.
      if (launcher.pid > 0) {
        while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      return fail(ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message());
    }
    int id = process.id();
    process.detach();  // its lifetime is ours to manage, never killed on release
    return id;
  });
  if (!launched) return fail(launched.error());
  int pid = *launched;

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

Status ChildProcess::kill() { return signal_group(SIGKILL); }

Status ChildProcess::terminate() { return signal_group(SIGTERM); }

Status ChildProcess::signal_group(int signal) {
  std::lock_guard hold(state_->mutex);
  // Until collected the group id cannot have been reused: its leader, alive
  // or a zombie, still holds it.
  if (state_->collected) return {};
  if (::kill(-pid_, signal) == 0) return {};
  if (signal_pidfd(state_->pidfd.get(), signal) == 0) return {};
  return fail(os_error_text(errno));
}

Task<std::optional<ExitStatus>> ChildProcess::wait() {
  {
    std::lock_guard hold(state_->mutex);
    if (state_->collected) co_return state_->status;
  }
  auto executor = co_await asio::this_coro::executor;
  // Raw captures only: g++ 12 destroys a by-value capture of an initiation
  // inside a co_await expression twice. The caller keeps this object alive.
  const std::shared_ptr<State>* state = &state_;
  std::optional<ExitStatus> got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ExitStatus>)>(
      [state, &executor](auto handler) {
        auto& context = asio::query(executor, asio::execution::context);
        asio::use_service<ExitWaiters>(context).track(*state);
        std::unique_lock hold((*state)->mutex);
        if ((*state)->collected) {
          auto status = (*state)->status;
          hold.unlock();
          asio::post(executor, [resume = std::move(handler), status]() mutable { std::move(resume)(status); });
          return;
        }
        (*state)->waiters.push_back({executor, &context, std::move(handler)});
      },
      asio::use_awaitable);
  co_return got;
}

}  // namespace mossgrove
