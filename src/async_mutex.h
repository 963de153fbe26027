// A fair asynchronous mutex: waiters get the lock strictly in the order in
// which they asked for it, and `try_lock` never jumps that queue. Waiting
// suspends the coroutine, never its thread. Waits are not cancellable.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "task.h"

namespace mossgrove {

class AsyncMutex {
 public:
  // Holds the lock until destroyed, moved from, or `unlock`ed.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind every earlier waiter.
  Task<Guard> lock();
  // The lock at once, or nothing when it is held or promised to a waiter.
  std::optional<Guard> try_lock();
  // How many coroutines are queued for the lock at this moment.
  std::size_t waiting() const;

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;  // where the waiting coroutine resumes
    boost::asio::any_completion_handler<void(boost::system::error_code)> resume;
  };
  bool try_acquire();
  void enqueue(Waiter waiter);
  void release();
  static void wake(Waiter waiter);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// A value that is reached only while holding its fair asynchronous mutex.
template <class T>
class AsyncMutexed {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class AsyncMutexed;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() {
    auto held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }

  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &value_);
  }

  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace mossgrove
