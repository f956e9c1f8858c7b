/*
 * These tests check the sync that runs when the window closes: which spaces get an item, that the
 * pushes go in the given order before the window closes, and that the time limit closes the window
 * while a push still blocks. Each test connects spaces through the SyncTest fixture, scripts the
 * cycle results with then or then_fail, and reads back the recorded jobs and the shell's closed
 * windows and events.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gitsync/exit_sync.hpp"
#include "support/time_scale.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

using orvu::test::sql_run;

class ExitSyncTest : public SyncTest {
 protected:
  // The limit goes back to its default before the base teardown, so the 50 ms limit set by one
  // test does not reach the next.
  void TearDown() override {
    set_exit_sync_limit_for_testing(std::nullopt);
    SyncTest::TearDown();
  }
  // A deletion the space's repository had seen and that was not carried yet.
  void pending_in(const std::string& space_id) {
    // Both rows share the record id "r-" followed by the space id: a seen row and a tombstone with
    // carried = 0 for it.
    sql_run(
        "INSERT INTO sync_seen (table_name, record_id, ts, space_id) VALUES ('kb_nodes', ?1, "
        "'2025-01-01T00:00:00.000Z', ?2)",
        {"r-" + space_id, space_id});
    sql_run(
        "INSERT INTO sync_tombstones (table_name, record_id, deleted_at, machine_id, carried, "
        "space_id) VALUES ('kb_nodes', ?1, '2026-01-01T00:00:00.000Z', 'm', 0, ?2)",
        {"r-" + space_id, space_id});
  }
  // True once any window has closed, false if none does within 60 seconds.
  bool wait_closed() {
    return orvu::test::wait_until([this] { return !shell_.closed().empty(); },
                                  std::chrono::seconds(60));
  }
};

// Each case starts from the same config, changes one field and expects an item only when auto sync
// stays on, the token has not been rejected, no reset is recorded, and something is pending.
TEST_F(ExitSyncTest, OnlySpacesThatAutoSyncMayPushAndThatHaveSomethingWaiting) {
  struct Case {
    std::string name;
    std::function<void(hosts::GitConfig&)> change;
    bool pending;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"waiting", [](hosts::GitConfig&) {}, true, true},
      {"nothing waiting", [](hosts::GitConfig&) {}, false, false},
      {"auto off", [](hosts::GitConfig& c) { c.auto_sync = false; }, true, false},
      {"token rejected", [](hosts::GitConfig& c) { c.token_rejected_at = "2026-01-01"; }, true,
       false},
      {"started over", [](hosts::GitConfig& c) { c.reset_by = "laptop-2"; }, true, false},
  };
  const core::SpaceFolder folder = connect(TEAM_ID, config_for());
  for (const Case& c : cases) {
    // Without these deletes the "nothing waiting" case would still see the rows left by the
    // "waiting" case before it and keep an item.
    sql_run("DELETE FROM sync_tombstones");
    sql_run("DELETE FROM sync_seen");
    hosts::GitConfig config = config_for();
    c.change(config);
    hosts::git_sync_write_config(folder.dir, config);
    if (c.pending) pending_in(TEAM_ID);
    EXPECT_EQ(exit_sync_item(folder, app_.app_dir()).has_value(), c.kept) << c.name;
  }
  // The last case leaves its pending rows in place, so this checks that without git.json no item
  // is made even with something waiting.
  std::filesystem::remove(folder.dir / "git.json");
  EXPECT_FALSE(exit_sync_item(folder, app_.app_dir()));
}

TEST_F(ExitSyncTest, PushesInOrderThenClosesTheWindow) {
  const core::SpaceFolder one = connect(TEAM_ID, config_for());
  const core::SpaceFolder two = connect(TEAM_ID_2, config_for("https://git.example.test/t/2.git"));
  then_fail("Could not reach git.example.test: down");  // the second space still goes
  spawn_exit_sync_thread(shell_, "main", {{one, config_for()}, {two, config_for()}});
  ASSERT_TRUE(wait_closed());
  EXPECT_EQ(shell_.closed(), (std::vector<std::string>{"main"}));
  // Both spaces are recorded in the order they were handed to the thread, even though the first
  // was scripted to fail; only the first job's mode is checked to be Push.
  const auto j = jobs();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].space_id, TEAM_ID);
  EXPECT_EQ(j[1].space_id, TEAM_ID_2);
  EXPECT_EQ(j[0].mode, SyncMode::Push);
}

TEST_F(ExitSyncTest, ClosesAtTheTimeLimitWhileAPushStillRuns) {
  // With a 50 ms limit the window has to close long before the scripted push is released.
  set_exit_sync_limit_for_testing(std::chrono::milliseconds(50));
  const core::SpaceFolder one = connect(TEAM_ID, config_for());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The job blocks until release is fulfilled; the future is shared so the copied lambda can wait
  // on it, and finished turns true only after that wait.
  then([released, &finished](const SyncJob& job) {
    released.wait();
    finished = true;
    SyncCycleResult r;
    r.report.mode = std::string(sync_mode_name(job.mode));
    r.report.pushed = true;
    return r;
  });
  spawn_exit_sync_thread(shell_, "main", {{one, config_for()}});
  ASSERT_TRUE(wait_closed());
  // Still false here shows that the window closed while the push was running, not after it.
  EXPECT_FALSE(finished.load());
  // Releasing lets the blocked worker finish, so the test can see its final status and the thread
  // does not wait forever.
  release.set_value();
  // The worker's last touch of the shell is its final status.
  EXPECT_TRUE(orvu::test::wait_until([this] { return shell_.events("sync-status").size() >= 2; },
                                     std::chrono::seconds(60)));
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace orvu::gitsync::test
