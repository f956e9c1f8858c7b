/*
 * Tests how space_sync_status builds a space's status (state, headline, pending count, last good
 * sync, last error, auto flag) from the registry, the stored sync config and the database, and how
 * the status is sent as events. Each test uses SyncTest: connect writes a space's config and
 * token, then rows added with sql_run and fields set on the locked registry's per-space state
 * drive the result. A pending change is modelled as an uncarried tombstone for a record in
 * sync_seen, and a conflict as a row in sync_conflicts. emit_sync_status, sync_progress_emitter,
 * sync_status_json and refresh_space_status are checked through the events RecordingShell keeps.
 */
#include <gtest/gtest.h>

#include "gitsync/status.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::test {
namespace {

using orvu::test::sql_run;

class StatusTest : public SyncTest {
 protected:
  // Inserts n conflicts with ids c0, c1, …, binding the same value as id and record_id. The ids
  // restart at c0 on each call, so StatesAndHeadlines empties the table before every case.
  void add_conflicts(int n) {
    for (int i = 0; i < n; ++i)
      sql_run(
          "INSERT INTO sync_conflicts (id, table_name, record_id, kept, local_json, remote_json) "
          "VALUES (?1, 'kb_nodes', ?1, 'local', '{}', '{}')",
          {"c" + std::to_string(i)});
  }
  // Deletions of records the repository had seen, not yet carried.
  void add_pending(int n) {
    // Each pending deletion needs a sync_seen row and an uncarried tombstone for the same record
    // id (t0, t1, …).
    for (int i = 0; i < n; ++i) {
      sql_run(
          "INSERT INTO sync_seen (table_name, record_id, ts) VALUES ('kb_nodes', ?1, "
          "'2025-01-01T00:00:00.000Z')",
          {"t" + std::to_string(i)});
      sql_run(
          "INSERT INTO sync_tombstones (table_name, record_id, deleted_at, machine_id, carried) "
          "VALUES ('kb_nodes', ?1, '2026-01-01T00:00:00.000Z', 'm', 0)",
          {"t" + std::to_string(i)});
    }
  }
  void set_error(std::string text) {
    core::registry_lock()->state_of(PERSON).last_error = std::move(text);
  }
};

// With nobody signed in the status is "off", yet auto_sync still follows the config. Rewriting the
// config with auto_sync true flips the flag without reconnecting, so each call picks up the stored
// config.
TEST_F(StatusTest, NobodySignedInIsOffWithTheRealAutoFlag) {
  hosts::GitConfig config = config_for();
  config.auto_sync = false;
  connect(PERSON, config);
  // Clearing the registry context is what "nobody signed in" means here.
  core::set_registry_context(std::nullopt);
  const SyncStatus s = space_sync_status(PERSON);
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.text, "Sync is off");
  EXPECT_FALSE(s.auto_sync);
  config.auto_sync = true;
  hosts::git_sync_write_config(core::space_sync_dir(app_.app_dir(), PERSON, false).dir, config);
  EXPECT_TRUE(space_sync_status(PERSON).auto_sync);
}

// A space with no config also reports "off" with auto false. An empty id reports "off" and must
// not add an entry for "" to space_states.
TEST_F(StatusTest, UnconnectedSpaceIsOffWithAutoFalseAndBlankIdLeavesRegistryAlone) {
  EXPECT_EQ(space_sync_status(PERSON).state, "off");
  EXPECT_FALSE(space_sync_status(PERSON).auto_sync);
  const SyncStatus blank = space_sync_status("");
  EXPECT_EQ(blank.state, "off");
  EXPECT_EQ(core::registry_lock()->space_states.count(""), 0u);
}

TEST_F(StatusTest, StatesAndHeadlines) {
  struct Case {
    int pending;
    int conflicts;
    std::optional<std::string> error;
    std::string state;
    std::string text;
    std::optional<std::string> shown_error;
  };
  // Each case gives pending deletions, conflicts and registry error, then the expected state,
  // headline and shown error. Worked: 3 pending with 2 conflicts gives "decide", so conflicts
  // outrank pending. An unreachable repository gives "offline" with the count in the text. A
  // refused token asks for sign-in, and any other error asks for attention. An error saying the
  // sign-in still works is hidden and read as a retry, but it still yields to a conflict in the
  // last row.
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, "idle", "Up to date", std::nullopt},
      {3, 0, std::nullopt, "pending", "3 waiting", std::nullopt},
      {3, 2, std::nullopt, "decide", "2 to decide", std::nullopt},
      {3, 0, "Could not reach the repository: timed out", "offline", "Offline, 3 waiting",
       "Could not reach the repository: timed out"},
      {0, 0, "The token was refused", "attention", "Needs your sign-in", "The token was refused"},
      {0, 0, "Merge went wrong", "attention", "Needs your attention", "Merge went wrong"},
      {0, 0,
       "The repository did not accept this sync. Your sign-in still works; Orvu tries again "
       "shortly.",
       "pending", "Retrying shortly", std::nullopt},
      {0, 1, "Your sign-in still works", "decide", "1 to decide", std::nullopt},
  };
  connect(PERSON, config_for());
  for (const Case& c : cases) {
    // All three tables are emptied before each case so counts from earlier cases don't add up.
    sql_run("DELETE FROM sync_conflicts");
    sql_run("DELETE FROM sync_tombstones");
    sql_run("DELETE FROM sync_seen");
    add_pending(c.pending);
    add_conflicts(c.conflicts);
    // Assigning nullopt here also clears an error left by the previous case.
    core::registry_lock()->state_of(PERSON).last_error = c.error;
    const SyncStatus s = space_sync_status(PERSON);
    EXPECT_EQ(s.state, c.state) << c.text;
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.pending, static_cast<std::uint64_t>(c.pending)) << c.text;
    EXPECT_EQ(s.last_error, c.shown_error) << c.text;
  }
}

// A reset_by in the config yields "decide" with the resetting machine named, even when
// token_rejected_at is also set. The rejected token then shows only as last_error.
TEST_F(StatusTest, StartedOverWinsOverARejectedToken) {
  hosts::GitConfig config = config_for();
  config.reset_by = "laptop-2";
  config.token_rejected_at = "2026-01-01T00:00:00.000Z";
  connect(PERSON, config);
  const SyncStatus s = space_sync_status(PERSON);
  EXPECT_EQ(s.state, "decide");
  EXPECT_EQ(s.text, "Started over from laptop-2: choose");
  EXPECT_EQ(s.last_error, "Needs your sign-in: the host no longer accepts the stored one.");
}

// A run whose push failed kept its commit here: it is no good sync.
TEST_F(StatusTest, LastGoodSyncComesBackFromTheLog) {
  connect(PERSON, config_for());
  sql_run(
      "INSERT INTO sync_log (id, kind, path, report_json, created_at, space_id) VALUES ('a', "
      "'sync', 'x', '{\"mode\":\"sync\",\"ok\":true,\"report\":{}}', '2026-02-01T00:00:00.000Z', "
      "?1), ('b', 'sync', 'x', '{\"mode\":\"sync\",\"ok\":false,\"report\":{}}', "
      "'2026-03-01T00:00:00.000Z', ?1), ('c', 'sync', 'x', "
      "'{\"mode\":\"sync\",\"ok\":true,\"report\":{\"pushed\":false}}', "
      "'2026-04-01T00:00:00.000Z', ?1)",
      {PERSON});
  // Row b has ok false and row c has pushed false, so the newest good sync is a (February), though
  // b and c are later.
  EXPECT_EQ(space_sync_status(PERSON).last_sync_at, "2026-02-01T00:00:00.000Z");
  // The found time is also stored in the registry state, not only returned.
  EXPECT_EQ(core::registry_lock()->state_of(PERSON).last_sync_at, "2026-02-01T00:00:00.000Z");
}

// An unchanged status is emitted once however often it is sent. A status with changed true, or
// state "syncing", goes out on every call, taking the count from 1 to 3 to 5.
TEST_F(StatusTest, TheEventIsAnEdgeExceptWhileSyncingOrChanged) {
  connect(PERSON, config_for());
  SyncStatus s = space_sync_status(PERSON);
  emit_sync_status(&shell_, s);
  emit_sync_status(&shell_, s);
  EXPECT_EQ(shell_.events("sync-status").size(), 1u);
  s.changed = true;
  emit_sync_status(&shell_, s);
  emit_sync_status(&shell_, s);
  EXPECT_EQ(shell_.events("sync-status").size(), 3u);
  s.changed = false;
  s.state = "syncing";
  emit_sync_status(&shell_, s);
  emit_sync_status(&shell_, s);
  EXPECT_EQ(shell_.events("sync-status").size(), 5u);
  const nlohmann::json payload = shell_.events("sync-status").back().second;
  std::vector<std::string> keys;
  // RecordingShell stores payloads as nlohmann::json, whose objects sort keys, so the expected
  // list is alphabetical.
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"auto", "changed", "last_error", "last_sync_at",
                                            "pending", "space_id", "state", "text", "to_decide"}));
}

TEST_F(StatusTest, ProgressEventHasSortedKeysAndStatusJsonKeepsItsOrder) {
  // The emitter returned for the shell is called at once with phase, current and total.
  sync_progress_emitter (&shell_)("git:fetch", 0, 1);
  const auto events = shell_.events("sync-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"current":0,"phase":"git:fetch","total":1})");
  // sync_status_json keeps its own field order, space_id first and auto last, with null for an
  // absent time and error.
  EXPECT_EQ(sync_status_json(status_off("s", std::nullopt, true)).dump(),
            R"({"space_id":"s","state":"off","text":"Sync is off","pending":0,)"
            R"("last_sync_at":null,"last_error":null,"to_decide":0,"changed":false,"auto":true})");
}

// refresh_space_status clears last_error and retry_after, sets nudge so the space is due at once,
// fills last_sync_at and emits one event with changed true.
TEST_F(StatusTest, RefreshClearsTheFailureAndSendsAChangedStatus) {
  connect(PERSON, config_for());
  {
    // The lock is held only inside this block, so it is released before refresh_space_status
    // changes the same state.
    auto registry = core::registry_lock();
    auto& state = registry->state_of(PERSON);
    state.last_error = "Could not reach the repository: x";
    state.retry_after = std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  refresh_space_status(&shell_, PERSON);
  {
    auto registry = core::registry_lock();
    auto& state = registry->state_of(PERSON);
    EXPECT_FALSE(state.last_error);
    EXPECT_FALSE(state.retry_after);
    EXPECT_TRUE(state.nudge);
    EXPECT_TRUE(state.last_sync_at);
  }
  ASSERT_EQ(shell_.events("sync-status").size(), 1u);
  EXPECT_TRUE(shell_.events("sync-status")[0].second["changed"].get<bool>());
}

}  // namespace
}  // namespace orvu::gitsync::test
