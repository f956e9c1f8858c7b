// The elastic pool under a burst of short work and with every thread held by long work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/runtime.hpp"
#include "support/time_scale.hpp"

namespace orvu::core {
namespace {

// A burst of short tasks is taken by the threads already running: one thread per queued task
// made hundreds of threads fight over the same locks.
TEST(Runtime, ABurstOfShortTasksKeepsThePoolSmall) {
  Runtime& runtime = Runtime::instance();
  constexpr int TASKS = 5000;
  std::atomic<int> done{0};
  // Each task holds one lock a moment, as calls hold the database guard, so the queue grows.
  std::mutex shared;
  for (int i = 0; i < TASKS; ++i)
    runtime.post([&done, &shared] {
      {
        std::lock_guard lock(shared);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      done++;
    });
  ASSERT_TRUE(test::wait_until([&] { return done.load() == TASKS; }, std::chrono::seconds(120)));
  EXPECT_LT(runtime.threads(), Runtime::MAX_THREADS / 2);
}

// With every running thread held by work that waits, a new task still gets a thread.
TEST(Runtime, ATaskRunsWhileEveryThreadIsHeld) {
  Runtime& runtime = Runtime::instance();
  const std::size_t held = std::min(runtime.threads() + 64, Runtime::MAX_THREADS - 1);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<std::size_t> holding{0};
  for (std::size_t i = 0; i < held; ++i)
    runtime.post([&] {
      holding++;
      {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
      }
      holding--;
    });
  std::atomic<bool> ran{false};
  runtime.post([&ran] { ran = true; });
  const bool ran_while_held =
      test::wait_until([&] { return ran.load(); }, std::chrono::seconds(120));
  const std::size_t holding_then = holding.load();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(test::wait_until([&] { return holding.load() == 0; }, std::chrono::seconds(120)));
  EXPECT_TRUE(ran_while_held);
  EXPECT_EQ(holding_then, held);
}

}  // namespace
}  // namespace orvu::core
