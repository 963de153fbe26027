/*
 * Exercises AsyncMutex and AsyncMutexed from plain threads and from coroutines run on a Runtime. A
 * lock is taken either with try_lock, which yields an optional Guard, or by awaiting lock(), which
 * suspends until the lock is handed over. A Guard releases on unlock, on destruction or when it is
 * moved from. The tests check that a release hands the lock to the oldest queued waiter before any
 * new try_lock can take it, that waiters resume in arrival order, that tasks on eight threads
 * never overlap while holding it, and that waiting() reports the queue length.
 */
#include "async_mutex.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime.h"

using namespace mossgrove;
using namespace std::chrono_literals;

namespace {

// Posts a resumption to the coroutine's own executor and awaits it, so the coroutine suspends and
// other ready work on that executor runs before it continues.
Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  auto second = m.try_lock();
  EXPECT_TRUE(second);
}

TEST(AsyncMutex, GuardReleasesOnDestructionAndMove) {
  AsyncMutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    // Moving transfers ownership: the source stops owning, and the lock stays held until moved is
    // destroyed at the end of the block, after which try_lock succeeds again.
    AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(1);  // one worker: tasks start in the order they are spawned
  AsyncMutex m;
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    auto held = co_await m.lock();
    auto ex = co_await current_executor();
    // The spawned tasks hold references into this frame; the polling loop below keeps block_on
    // from returning until all eight have counted themselves.
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
      spawn_detached(ex, [](AsyncMutex& mx, std::vector<int>& out, int id, std::atomic<int>& fin) -> Task<void> {
        auto g = co_await mx.lock();
        out.push_back(id);
        co_await yield_now();  // give later arrivals every chance to overtake
        ++fin;
      }(m, order, i, finished));
    }
    co_await sleep_for(20ms);  // all eight are queued now
    EXPECT_TRUE(order.empty());
    held.unlock();
    while (finished < 8) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, TryLockDoesNotOvertakeAQueuedWaiter) {
  Runtime rt(1);
  AsyncMutex m;
  bool waiter_got_it = false;
  rt.block_on([&]() -> Task<void> {
    auto held = co_await m.lock();
    spawn_detached(co_await current_executor(), [](AsyncMutex& mx, bool& got) -> Task<void> {
      auto g = co_await mx.lock();
      got = true;
    }(m, waiter_got_it));
    co_await sleep_for(20ms);
    held.unlock();
    // Released, but promised to the waiter, which has not run yet.
    EXPECT_FALSE(m.try_lock());
    while (!waiter_got_it) co_await sleep_for(1ms);
  }());
  EXPECT_TRUE(waiter_got_it);
  EXPECT_TRUE(m.try_lock());
}

struct Shared {
  AsyncMutex m;
  long counter = 0;  // deliberately not atomic: the mutex must guard it
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> finished{0};
};

Task<void> hammer(Shared& s, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    std::optional<AsyncMutex::Guard> g;
    // Every third round (r = 0, 3, 6, ...) tries try_lock first and falls back to awaiting lock()
    // when it fails, so both ways of acquiring contend.
    if (r % 3 == 0) g = s.m.try_lock();
    if (!g) g.emplace(co_await s.m.lock());
    int now = ++s.inside;
    int seen = s.max_inside.load();
    // Raises max_inside to now if now is larger; a failed compare_exchange_weak reloads seen, so
    // now = 2 against a stale seen = 1 retries until it stores 2 or reads a value of at least 2.
    while (now > seen && !s.max_inside.compare_exchange_weak(seen, now)) {}
    // The read and the write of counter are split, with a suspension between them every fifth
    // round, so any overlap of two holders would lose an increment and leave counter below 64 ×
    // 200 = 12800.
    long before = s.counter;
    if (r % 5 == 0) co_await yield_now();  // hold it across a suspension
    s.counter = before + 1;
    --s.inside;
  }
  ++s.finished;
}

TEST(AsyncMutex, ExcludesAcrossManyThreads) {
  Runtime rt(8);
  Shared s;
  constexpr int kTasks = 64, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) rt.spawn(hammer(s, kRounds));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.finished < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.finished, kTasks);
  rt.shutdown();
  EXPECT_EQ(s.counter, long{kTasks} * kRounds);
  EXPECT_EQ(s.max_inside, 1);
}

TEST(AsyncMutexed, GivesAccessToTheValueOnlyThroughTheLock) {
  Runtime rt(2);
  AsyncMutexed<std::vector<int>> values(std::vector<int>{1, 2});
  rt.block_on([&]() -> Task<void> {
    auto g = co_await values.lock();
    g->push_back(3);
    EXPECT_FALSE(values.try_lock());
    g.unlock();
    auto again = values.try_lock();
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ(**again, (std::vector<int>{1, 2, 3}));
    }
  }());
}

// The test thread holds the lock through try_lock, so all three spawned lock() calls queue; one
// deadline bounds both polling loops.
TEST(AsyncMutex, WaitingCountsTheQueuedCoroutines) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(m.waiting(), 0u);
  std::atomic<int> got{0};
  for (int i = 0; i < 3; ++i) {
    rt.spawn([](AsyncMutex& mx, std::atomic<int>& n) -> Task<void> {
      auto g = co_await mx.lock();
      ++n;
    }(m, got));
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (m.waiting() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m.waiting(), 3u);
  EXPECT_EQ(got.load(), 0);
  held->unlock();
  while (got.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(m.waiting(), 0u);
}
