// The program's asynchronous runtime: a pool of worker threads running C++20
// coroutines (Boost.Asio awaitables), with detached tasks, sleeps and timeouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "task.h"

namespace mossgrove {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// Starts `task` on `executor` and forgets it. An exception escaping the task
// is written as an error record; it never reaches anyone else.
void spawn_detached(const Executor& executor, Task<void> task);

// The executor of the calling coroutine, for starting tasks beside it.
inline Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

// Suspends the calling coroutine for `duration` without blocking its thread.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {
// Runs `task` as its own detached task and waits at most `limit` for it.
// True when it finished in time (its exception, if any, is rethrown here).
Task<bool> finish_within(Task<void> task, std::chrono::steady_clock::duration limit);
}  // namespace detail

// Awaits `task` for at most `limit`. On time-out the result is empty and the
// task is NOT cancelled: it keeps running to its own end, so work such as a
// gateway stop is never left half done.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  auto slot = std::make_shared<std::optional<T>>();
  auto fill = [](Task<T> inner, std::shared_ptr<std::optional<T>> out) -> Task<void> {
    out->emplace(co_await std::move(inner));
  };
  if (!co_await detail::finish_within(fill(std::move(task), slot), limit)) co_return std::nullopt;
  co_return std::move(*slot);
}

// Void form: true when the task finished within `limit`.
inline Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
  return detail::finish_within(std::move(task), limit);
}

class Runtime {
 public:
  // `threads` 0 picks the number of cores, at least 2.
  explicit Runtime(std::size_t threads = 0);
  // Stops the workers and waits for them; tasks still pending are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // A detached task on the pool.
  void spawn(Task<void> task);

  // Runs `task` on the pool and blocks the calling thread until it ends,
  // rethrowing its exception. Never call it from a worker thread.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), std::move(task), asio::use_future).get();
    } else {
      // Through optional: a spawned task's value must be default-constructible.
      auto wrap = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
      return std::move(*asio::co_spawn(executor(), wrap(std::move(task)), asio::use_future).get());
    }
  }

  // Same as the destructor, callable early; later calls do nothing.
  void shutdown();

 private:
  asio::thread_pool pool_;
  bool stopped_ = false;
};

}  // namespace mossgrove
