// The fair asynchronous mutex: its FIFO queue of waiters and the hand-over on
// unlock.
#include "async_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mossgrove {

namespace asio = boost::asio;

void AsyncMutex::wake(Waiter waiter) {
  asio::post(waiter.executor, [resume = std::move(waiter.resume)]() mutable {
    std::move(resume)(boost::system::error_code{});
  });
}

bool AsyncMutex::try_acquire() {
  std::lock_guard hold(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::enqueue(Waiter waiter) {
  std::unique_lock hold(mutex_);
  if (!locked_) {
    // Released between the failed try and the queueing: take it now, but
    // resume through the executor, never inside the initiating call.
    locked_ = true;
    hold.unlock();
    wake(std::move(waiter));
    return;
  }
  waiters_.push_back(std::move(waiter));
}

void AsyncMutex::release() {
  std::unique_lock hold(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter; it stays locked meanwhile,
  // so nobody can overtake the queue.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  hold.unlock();
  wake(std::move(next));
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard hold(mutex_);
  return waiters_.size();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!try_acquire()) return std::nullopt;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!try_acquire()) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, &executor](auto handler) { enqueue(Waiter{executor, std::move(handler)}); }, asio::use_awaitable);
  }
  co_return Guard(this);
}

}  // namespace mossgrove
