/*
 * Tests the coroutine runtime. block_on hands back a Task's value or rethrows its exception, and
 * sleeping tasks overlap on one worker instead of running in turn. with_timeout returns at its
 * deadline and leaves the task running. A detached task's escaping exception is written to the log
 * records, and shutdown ends quickly while dropping queued work. Timing checks poll against a
 * deadline rather than sleeping a fixed time, so they fail only when a bound is really missed.
 */
#include "runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/record_sink.h"

using namespace mossgrove;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runtime, BlockOnReturnsTheTaskValue) {
  Runtime rt(2);
  // The lambda is called at once, so block_on receives the Task it returns rather than the lambda
  // itself.
  int v = rt.block_on([]() -> Task<int> { co_return 42; }());
  EXPECT_EQ(v, 42);
}

TEST(Runtime, BlockOnRethrowsTheTaskException) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
                 // The throw comes before co_return, but co_return must stay: it is what makes the
                 // lambda a coroutine, so the exception reaches block_on through the task instead
                 // of being thrown while the task is built.
                 throw std::runtime_error("boom");
                 co_return 1;
               }()),
               std::runtime_error);
}

TEST(Runtime, SleepsDoNotBlockTheWorkerThread) {
  // One worker, ten sleepers of 300 ms: they overlap.
  Runtime rt(1);
  auto begin = Clock::now();
  std::atomic<int> done{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await current_executor();
    for (int i = 0; i < 10; ++i) {
      // The counter is passed as a coroutine parameter, not captured: captures live in the
      // temporary lambda object, which is destroyed after the call, while parameters are kept in
      // the coroutine frame.
      spawn_detached(ex, [](std::atomic<int>& d) -> Task<void> {
        co_await sleep_for(300ms);
        ++d;
      }(done));
    }
    co_return;
  }());
  while (done < 10 && Clock::now() - begin < 5s) std::this_thread::sleep_for(5ms);
  auto took = Clock::now() - begin;
  EXPECT_EQ(done, 10);
  // Ten 300 ms sleeps in turn would take 3 s. The 2500 ms ceiling leaves room for scheduling and
  // still fails if they ran one after another, while the 300 ms floor shows each sleep really
  // waited.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);  // one after another would take 3 s
}

TEST(Runtime, WithTimeoutGivesTheValueOfAFastTask) {
  Runtime rt(2);
  // For a value task, with_timeout yields an optional that is filled only when the task ended
  // before the 2 s limit.
  auto r = rt.block_on(with_timeout([]() -> Task<int> {
    co_await sleep_for(10ms);
    co_return 7;
  }(), 2s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, WithTimeoutGivesUpButLetsTheTaskFinish) {
  Runtime rt(2);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto begin = Clock::now();
  // For a Task<void>, with_timeout yields a bool that is true only if the task ended in time. The
  // flag is shared, so the abandoned task keeps it alive.
  bool in_time = rt.block_on(with_timeout([](auto flag) -> Task<void> {
    co_await sleep_for(1500ms);
    *flag = true;
  }(finished), 100ms));
  auto waited = Clock::now() - begin;
  EXPECT_FALSE(in_time);
  EXPECT_FALSE(*finished);
  // Staying under 1400 ms shows block_on returned at the 100 ms timeout rather than after the 1500
  // ms sleep.
  EXPECT_LT(waited, 1400ms);
  // The abandoned task still runs to its end.
  auto deadline = Clock::now() + 5s;
  while (!*finished && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*finished);
}

TEST(Runtime, WithTimeoutRethrowsAnExceptionOfATaskThatEndedInTime) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on(with_timeout([]() -> Task<void> {
                 throw std::logic_error("inner");
                 co_return;
               }(), 1s)),
               std::logic_error);
}

TEST(Runtime, AnExceptionEscapingADetachedTaskIsRecorded) {
  mossgrove::testing::ScopedRecords records;
  {
    // The inner scope destroys the runtime before the last check, so the record must outlive
    // shutdown.
    Runtime rt(2);
    std::atomic<bool> ran{false};
    rt.spawn([](std::atomic<bool>& r) -> Task<void> {
      r = true;
      throw std::runtime_error("escaped");
      co_return;
    }(ran));
    auto deadline = Clock::now() + 5s;
    while (!records->contains("mossgrove_lib::runtime|error|detached task failed: escaped") &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(records->contains("mossgrove_lib::runtime|error|detached task failed: escaped"));
}

TEST(Runtime, ShutdownIsIdempotentAndDropsPendingWork) {
  auto rt = std::make_unique<Runtime>(2);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([](auto f) -> Task<void> {
    co_await sleep_for(10s);
    *f = true;
  }(flag));
  auto begin = Clock::now();
  rt->shutdown();
  // A second shutdown must do nothing harmful.
  rt->shutdown();
  rt.reset();
  // Ending in under 2 s shows shutdown did not wait out the 10 s sleep. The flag staying false
  // shows the sleeper was dropped, not resumed.
  EXPECT_LT(Clock::now() - begin, 2s);
  EXPECT_FALSE(*flag);
}
