// The runtime's thread pool, detached tasks, sleeps and time-outs.
#include "runtime.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_facade.h"

namespace mossgrove {
namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::runtime"); }

// Zero asks for the default: the core count, but at least 2, also when hardware_concurrency
// reports 0 because it cannot tell; for example, 1 core gives 2 threads.
std::size_t pool_size(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Completion handler of detached tasks: a null pointer means the task ended normally; otherwise
// the exception is only logged, so it never leaves the pool.
void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log().error("detached task failed: {}", e.what());
  } catch (...) {
    log().error("detached task failed: unknown exception");
  }
}

using DoneChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

}  // namespace

void spawn_detached(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) { report_escaped(error); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

// The task runs detached and posts its outcome to a channel; the || operator races that receive
// against the timer and cancels whichever loses. On time-out only the wait is abandoned, and the
// task keeps running.
Task<bool> finish_within(Task<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Capacity 1: the finished task never waits for a reader that has gone.
  auto done = std::make_shared<DoneChannel>(executor, 1);
  // The handler owns a share of the channel, so a task that outlives this coroutine still has
  // somewhere to send.
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr error) {
    done->try_send(boost::system::error_code{}, error);
  });
  asio::steady_timer timer(executor, limit);
  auto first = co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer, which won the race.
  if (first.index() == 1) co_return false;
  // An exception from the task travels as the channel's payload and is rethrown here in the
  // waiter.
  if (auto error = std::get<0>(first)) std::rethrow_exception(error);
  co_return true;
}

}  // namespace detail

Runtime::Runtime(std::size_t threads) : pool_(pool_size(threads)) {}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::spawn(Task<void> task) { spawn_detached(executor(), std::move(task)); }

// stopped_ makes a second call, such as the destructor after an explicit shutdown, do nothing;
// stop() abandons queued work before join() waits for the threads.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  pool_.stop();
  pool_.join();
}

}  // namespace mossgrove
