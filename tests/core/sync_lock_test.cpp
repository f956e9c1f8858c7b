/*
 * Tests the process-wide sync lock and the sync registry. sync_try_lock fails at once with
 * SYNC_RUNNING_TEXT while any thread, including the holder's own, holds the lock.
 * sync_lock_acquire polls until the lock is released or the time-out runs out, and SyncLockGuard
 * releases the lock on release, on destruction or through a move. The registry is a shared record
 * reached through registry_lock, which excludes other threads until the returned holder is
 * dropped; it holds a creation time, a context string, the running space and one SpaceSyncState
 * per space.
 */
#include "core/sync_lock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/time_scale.hpp"

namespace orvu::core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Short timings for the waiting tests; the defaults come back however a test ends.
class FastTimings {
 public:
  // The constructor takes the time-out first, but SyncLockTimings is built with the poll interval
  // first.
  explicit FastTimings(milliseconds timeout, milliseconds poll = milliseconds(50)) {
    set_sync_lock_timings_for_testing(SyncLockTimings{poll, timeout});
  }
  // nullopt restores the default timings, even when an assertion ends the test early.
  ~FastTimings() { set_sync_lock_timings_for_testing(std::nullopt); }
};

// Runs attempt and returns the display text of an AppError of kind Other, or "no failure" when
// nothing is thrown. Any other exception type passes through.
std::string busy_text(const std::function<void()>& attempt) {
  try {
    attempt();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    return e.display();
  }
  return "no failure";
}

TEST(SyncLock, TryLockIsBusyOnEveryThreadWhileHeld) {
  SyncLockGuard guard = sync_try_lock();
  ASSERT_TRUE(guard.holds());

  // The holder's own thread: busy, not a second lock and not undefined behaviour.
  EXPECT_EQ(busy_text([] { sync_try_lock(); }), SYNC_RUNNING_TEXT);
  auto other = std::async(std::launch::async, [] { return busy_text([] { sync_try_lock(); }); });
  EXPECT_EQ(other.get(), SYNC_RUNNING_TEXT);

  guard.release();
  EXPECT_FALSE(guard.holds());
  auto after = std::async(std::launch::async, [] { return sync_try_lock().holds(); });
  EXPECT_TRUE(after.get());
  EXPECT_TRUE(sync_try_lock().holds());
}

TEST(SyncLock, GuardReleasesWhenDroppedByAnException) {
  // The guard is destroyed during stack unwinding, so the lock is free once the catch has run.
  try {
    SyncLockGuard guard = sync_try_lock();
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(sync_try_lock().holds());

  // A moved guard is released once, by its new owner.
  SyncLockGuard first = sync_try_lock();
  SyncLockGuard second = std::move(first);
  EXPECT_FALSE(first.holds());
  EXPECT_EQ(busy_text([] { sync_try_lock(); }), SYNC_RUNNING_TEXT);
  second.release();
  EXPECT_TRUE(sync_try_lock().holds());
}

TEST(SyncLock, AcquireWaitsForTheHolderToRelease) {
  // The poll interval of 2000 ms is far longer than the holder's 300 ms hold. A wait under 1500 ms
  // therefore shows that the release itself woke the waiter, not a poll.
  FastTimings timings(test::scaled(milliseconds(5000)), test::scaled(milliseconds(2000)));
  std::promise<void> taken;
  std::thread holder([&] {
    SyncLockGuard guard = sync_try_lock();
    taken.set_value();
    std::this_thread::sleep_for(milliseconds(300));
  });
  taken.get_future().wait();
  const auto start = Clock::now();
  SyncLockGuard guard = sync_lock_acquire();
  const auto waited = Clock::now() - start;
  holder.join();
  EXPECT_TRUE(guard.holds());
  // The bound is 250 ms rather than 300 ms, leaving room for the moment between taken being set
  // and the clock being read.
  EXPECT_GE(waited, milliseconds(250));
  // The release wakes the waiter well before the next poll would.
  EXPECT_LT(waited, test::scaled(milliseconds(1500)));
}

TEST(SyncLock, AcquireGivesUpAtTheTimeOut) {
  // A 300 ms time-out with the default 50 ms poll, while this thread keeps the lock for the whole
  // test.
  FastTimings timings(milliseconds(300));
  SyncLockGuard guard = sync_try_lock();
  auto waiter = std::async(std::launch::async, [] {
    const auto start = Clock::now();
    std::string text = busy_text([] { sync_lock_acquire(); });
    return std::pair{text, Clock::now() - start};
  });
  // The ten-second bound turns a hang into a failure instead of a stuck test.
  ASSERT_EQ(waiter.wait_for(orvu::test::scaled(std::chrono::seconds(10))),
            std::future_status::ready);
  const auto [text, waited] = waiter.get();
  EXPECT_EQ(text, SYNC_RUNNING_TEXT);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, test::scaled(milliseconds(2000)));

  // The holder's own thread waits out the time-out too instead of deadlocking.
  EXPECT_EQ(busy_text([] { sync_lock_acquire(); }), SYNC_RUNNING_TEXT);
}

TEST(SyncLock, AcquireOfAFreeLockDoesNotWait) {
  const auto start = Clock::now();
  SyncLockGuard guard = sync_lock_acquire();
  EXPECT_TRUE(guard.holds());
  EXPECT_LT(Clock::now() - start, test::scaled(milliseconds(100)));
}

class SyncRegistryTest : public ::testing::Test {
 protected:
  // The registry is reset before and after each test, so its lazily made state does not pass
  // between tests.
  void SetUp() override { reset_registry_for_testing(); }
  void TearDown() override { reset_registry_for_testing(); }
};

TEST_F(SyncRegistryTest, IsCreatedByItsFirstLock) {
  const auto before = Clock::now();
  // The sleep separates process start from the first registry_lock. A creation time after
  // first_lock shows that the registry is made on that first call, not earlier.
  std::this_thread::sleep_for(milliseconds(20));
  const auto first_lock = Clock::now();
  const MonotonicTime created = registry_lock()->created;
  EXPECT_GE(created, first_lock);
  EXPECT_GT(created, before + milliseconds(20));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(registry_lock()->created, created);
}

TEST_F(SyncRegistryTest, ContextIsSetAndCleared) {
  EXPECT_EQ(registry_context(), std::nullopt);
  set_registry_context("user-1");
  EXPECT_EQ(registry_context(), "user-1");
  // Another thread sees the same registry.
  auto seen = std::async(std::launch::async, [] { return registry_context(); });
  EXPECT_EQ(seen.get(), "user-1");
  set_registry_context(std::nullopt);
  EXPECT_EQ(registry_context(), std::nullopt);
}

TEST_F(SyncRegistryTest, KeepsOneStatePerSpace) {
  {
    auto registry = registry_lock();
    SpaceSyncState& fresh = registry->state_of("space-a");
    EXPECT_EQ(fresh.last_attempt, std::nullopt);
    EXPECT_EQ(fresh.last_sync_at, std::nullopt);
    EXPECT_EQ(fresh.last_error, std::nullopt);
    EXPECT_EQ(fresh.retry_after, std::nullopt);
    EXPECT_EQ(fresh.last_status, std::nullopt);
    EXPECT_FALSE(fresh.nudge);
    fresh.last_error = "Could not reach the repository: timeout";
    fresh.nudge = true;
    registry->running = "space-a";
  }
  auto registry = registry_lock();
  EXPECT_EQ(registry->state_of("space-a").last_error, "Could not reach the repository: timeout");
  EXPECT_TRUE(registry->state_of("space-a").nudge);
  EXPECT_FALSE(registry->state_of("space-b").nudge);
  EXPECT_EQ(registry->space_states.size(), 2u);
  EXPECT_EQ(registry->running, "space-a");
}

TEST_F(SyncRegistryTest, LockExcludesOtherThreads) {
  // The other thread blocks in registry_lock while this holder lives. Moving the holder into the
  // inner scope releases it, so the other thread writes last and its context is the one left.
  auto registry = registry_lock();
  std::atomic<bool> entered = false;
  std::thread other([&] {
    registry_lock()->context = "from-other";
    entered = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(entered);
  registry->context = "from-holder";
  { auto released = std::move(registry); }
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(registry_context(), "from-other");
}

}  // namespace
}  // namespace orvu::core
