#include <gtest/gtest.h>

#include <fstream>

#include "gitsync/status.hpp"
#include "gitsync/team_pass.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

using std::chrono::seconds;

class TeamPassTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // Installed before any pass, so every monotonic time the pass reads comes from clock_.
    use_manual_clock();
    clear_leave_deadlines_for_testing();
  }
};

// Worked: a fresh registry becomes due 20 s after creation, and a space 300 s after its last
// attempt. A last attempt later than now (the clock went back) is not due. A retry_after still
// ahead blocks, unless nudge is set, which makes the space due at once.
TEST(DueRules, ByTime) {
  const core::MonotonicTime created = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    core::SpaceSyncState state;
    int since_created;
    bool due;
  };
  auto with = [&](auto change) {
    core::SpaceSyncState s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"fresh registry, 19 s", {}, 19, false},
      {"fresh registry, 20 s", {}, 20, true},
      {"attempted 299 s ago", with([&](auto& s) { s.last_attempt = created; }), 299, false},
      {"attempted 300 s ago", with([&](auto& s) { s.last_attempt = created; }), 300, true},
      {"clock went back", with([&](auto& s) { s.last_attempt = created + seconds(500); }), 400,
       false},
      {"waiting", with([&](auto& s) { s.retry_after = created + seconds(1000); }), 400, false},
      {"nudged while waiting", with([&](auto& s) {
         s.retry_after = created + seconds(1000);
         s.last_attempt = created;
         s.nudge = true;
       }),
       1, true},
  };
  for (Case c : cases) {
    const core::MonotonicTime now = created + seconds(c.since_created);
    EXPECT_EQ(due_by_time(c.state, created, now), c.due) << c.name;
  }
  // A decision made through a nudge uses it up: due_by_time clears nudge and retry_after in the
  // state it is given.
  core::SpaceSyncState nudged;
  nudged.nudge = true;
  nudged.retry_after = created + seconds(1000);
  ASSERT_TRUE(due_by_time(nudged, created, created));
  EXPECT_FALSE(nudged.nudge);
  EXPECT_FALSE(nudged.retry_after);
}

// Worked: two waiting changes with the last one 119 s old are not due, but 121 s old they are. A
// missing change time counts as due, while a future time, zero pending or no counts do not. An
// attempt 59 s ago blocks and one 60 s ago does not. Any retry_after still ahead blocks.
TEST(DueRules, ByWaitingChanges) {
  const core::MonotonicTime now = std::chrono::steady_clock::now();
  // A fixed wall-clock millisecond value, unrelated to the monotonic now; change times are
  // formatted from it so their ages are exact.
  const std::int64_t now_ms = 1'800'000'000'000;
  auto counts = [&](std::uint64_t n, std::optional<std::int64_t> ago_ms) {
    syncfmt::PendingCounts c;
    c.pending = n;
    if (ago_ms) c.last_change = core::format_time_ms(now_ms - *ago_ms);
    return std::optional<syncfmt::PendingCounts>(c);
  };
  core::SpaceSyncState idle;
  core::SpaceSyncState recent;
  recent.last_attempt = now - seconds(59);
  core::SpaceSyncState older;
  older.last_attempt = now - seconds(60);
  core::SpaceSyncState waiting;
  waiting.retry_after = now + seconds(1);
  EXPECT_FALSE(due_by_changes(std::nullopt, now_ms, idle, now));
  EXPECT_FALSE(due_by_changes(counts(0, std::nullopt), now_ms, idle, now));
  EXPECT_FALSE(due_by_changes(counts(2, 119'000), now_ms, idle, now));
  EXPECT_TRUE(due_by_changes(counts(2, 121'000), now_ms, idle, now));
  EXPECT_FALSE(due_by_changes(counts(2, -5'000), now_ms, idle, now));  // in the future
  EXPECT_TRUE(due_by_changes(counts(2, std::nullopt), now_ms, idle, now));
  EXPECT_FALSE(due_by_changes(counts(2, 121'000), now_ms, recent, now));
  EXPECT_TRUE(due_by_changes(counts(2, 121'000), now_ms, older, now));
  EXPECT_FALSE(due_by_changes(counts(2, 121'000), now_ms, waiting, now));
}

TEST_F(TeamPassTest, SyncsDueTeamSpacesInIdOrderAndRefreshesTheRest) {
  connect(TEAM_ID_2, config_for("https://git.example.test/t/two.git"));
  hosts::GitConfig off = config_for();
  off.auto_sync = false;
  connect(TEAM_ID, off);
  // A connected team space the person does not belong to is not looked at.
  connect("2d8b9c5a-7e3f-4a4b-9cad-9e8f7a6b5c43", config_for());
  orvu::test::sql_run("DELETE FROM space_members WHERE space_id = ?1",
                      {"2d8b9c5a-7e3f-4a4b-9cad-9e8f7a6b5c43"});
  // Resetting, then reading created, stamps the registry's creation with the manual clock's time,
  // which the 20 s rule counts from.
  core::reset_registry_for_testing();
  core::set_registry_context(std::string(PERSON));
  (void)core::registry_lock()->created;

  team_pass(&shell_);
  EXPECT_EQ(runs(), 0u) << "nothing is due in the first 19 s";

  // Only TEAM_ID_2 runs: TEAM_ID has auto off, and the third space has no membership for PERSON.
  clock_.now = core::registry_lock()->created + seconds(20);
  team_pass(&shell_);
  ASSERT_EQ(runs(), 1u);
  EXPECT_EQ(jobs()[0].space_id, TEAM_ID_2);
  EXPECT_EQ(jobs()[0].mode, SyncMode::Sync);

  // Attempted now: due again only after 300 s; auto off is never due, whatever its nudge.
  set_auto_nudge(TEAM_ID);
  // 299 s after the attempt TEAM_ID_2 is not due; after 2 s more (301 s) it is. TEAM_ID never
  // runs, even when nudged, but the pass still emits a status event for it.
  clock_.advance(seconds(299));
  team_pass(&shell_);
  EXPECT_EQ(runs(), 1u);
  clock_.advance(seconds(2));
  team_pass(&shell_);
  EXPECT_EQ(runs(), 2u);
  bool off_space_status = false;
  for (const auto& e : shell_.events("sync-status"))
    if (e.second["space_id"] == TEAM_ID) off_space_status = true;
  EXPECT_TRUE(off_space_status);
}

// With nobody signed in, the pass runs no cycle and emits no event, even for a nudged space.
TEST_F(TeamPassTest, NobodySignedInDoesNothing) {
  connect(TEAM_ID, config_for());
  core::set_registry_context(std::nullopt);
  set_auto_nudge(TEAM_ID);
  team_pass(&shell_);
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(shell_.events().empty());
}

// SetUp clears leave deadlines, so a leaving file left from earlier is deleted by the pass, and
// neither space-left nor space-back is emitted.
TEST_F(TeamPassTest, AStaleLeaveMarkerIsDeletedWithoutAnEvent) {
  const core::SpaceFolder folder = connect(TEAM_ID, config_for());
  std::filesystem::create_directories(folder.dir);
  { std::ofstream(folder.dir / "leaving") << ""; }
  team_pass(&shell_);
  EXPECT_FALSE(std::filesystem::exists(folder.dir / "leaving"));
  EXPECT_TRUE(shell_.events("space-left").empty());
  EXPECT_TRUE(shell_.events("space-back").empty());
}

}  // namespace
}  // namespace orvu::gitsync::test
