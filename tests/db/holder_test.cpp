/*
 * Tests the process-wide database holder. db_lock hands out a DbGuard, run_with_database runs work
 * while holding it, and query_rows without a guard takes the lock itself. A second lock attempt on
 * the same thread fails with SQLITE_MISUSE and leaves the outer guard working. An error thrown by
 * the work reaches the caller unchanged, and the guard is released afterwards. Two threads never
 * hold the database at once.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

// ctest runs each test in its own process, so the holder is still empty here; run in one process
// with the others, the test skips once a connection was stored.
TEST(DbHolderEmpty, NotInitializedBeforeSetUp) {
  // Set inside the block so that the guard is gone before the queries below, which take the lock
  // themselves.
  bool empty = false;
  {
    DbGuard guard = db_lock();
    // If the guard were still alive here, query_rows would fail with the nested-access error
    // instead of the not-initialized one.
    empty = guard.connection() == nullptr;
  }
  if (!empty) GTEST_SKIP() << "another test already prepared the database";
  try {
    query_rows("SELECT 1", {});
    FAIL() << "expected DB not initialized";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Database error: DB not initialized");
  }
  // The same failure is expected through the command layer, with db_execute taking sql, params and
  // method under args.
  EXPECT_EQ(test::call_error(
                "db_execute",
                {{"args",
                  {{"sql", "SELECT 1"}, {"params", nlohmann::json::array()}, {"method", "all"}}}}),
            "Database error: DB not initialized");
  // The lock is free again.
  DbGuard again = db_lock();
  // Holding `again` proves that neither failed call left the lock taken.
  EXPECT_TRUE(db_held_by_this_thread());
}

TEST(DbHolder, NestedAcquisitionFailsAndLeavesOuterIntact) {
  test::TempAppData app;
  // query_rows without a guard locks again on this thread while `outer` is held, so it must throw.
  run_with_database([&](const DbGuard& outer) {
    try {
      query_rows("SELECT 1", {});
      ADD_FAILURE() << "nested acquisition succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), NESTED_ACCESS_TEXT);
      ASSERT_TRUE(e.sqlite().has_value());
      EXPECT_EQ(e.sqlite()->code, SQLITE_MISUSE);
    }
    // The outer use goes on.
    EXPECT_TRUE(db_held_by_this_thread());
    // The overload taking the guard uses the held connection and does not lock again.
    EXPECT_EQ(query_rows(outer, "SELECT 2", {})[0][0], 2);
  });
  // run_with_database has returned, so the guard is released and a guardless query works.
  EXPECT_FALSE(db_held_by_this_thread());
  EXPECT_EQ(query_rows("SELECT 3", {})[0][0], 3);
}

TEST(DbHolder, WorkErrorArrivesUnchangedAndReleasesGuard) {
  test::TempAppData app;
  try {
    // The lambda is declared to return int only so it can stand in as the work. The AppError it
    // throws passes through as kind Other with its text intact.
    run_with_database([](const DbGuard&) -> int { throw AppError::other("No one is signed in"); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    EXPECT_EQ(e.display(), "No one is signed in");
  }
  EXPECT_FALSE(db_held_by_this_thread());
  EXPECT_NO_THROW(query_rows("SELECT 1", {}));
}

TEST(DbHolder, TwoThreadsSerialise) {
  test::TempAppData app;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  auto work = [&] {
    for (int i = 0; i < 50; ++i) {
      run_with_database([&](const DbGuard&) {
        // fetch_add returns the count before this thread entered, so any non-zero value means the
        // other thread was inside. The sleep widens that window on each of the 50 rounds per
        // thread.
        if (inside.fetch_add(1) != 0) overlap++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
      });
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace orvu::db
