/*
 * Exercises the deleted_restore command, which brings a record back from the trash together with
 * what its deletion took along, or refuses. Each test deletes records through the TrashDb helpers
 * so the triggers fill deleted_records and sync_tombstones. It then compares the reply (title,
 * rows written back, left_out, first_in_space) and the tables afterwards. Refusals are checked
 * with state(), a snapshot of every table a restore could touch. Later tests fix the clock, fake a
 * sync folder and hold the sync lock to reach the carried-deletion, repository and locking paths.
 */
#include <gtest/gtest.h>

#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "trash_fixture.hpp"
#include "versions/trash_restore.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;
using test::ME;
using test::TEAM;

class TrashRestoreTest : public test::TrashDb {
 protected:
  // restore expects the command to succeed and returns its reply; refused expects an error and
  // returns its text.
  json restore(const std::string& table, const std::string& id, const std::string& org = ME) {
    return test::call_ok("deleted_restore",
                         {{"args", {{"org_id", org}, {"table", table}, {"id", id}}}});
  }
  std::string refused(const std::string& table, const std::string& id,
                      const std::string& org = ME) {
    return test::call_error("deleted_restore",
                            {{"args", {{"org_id", org}, {"table", table}, {"id", id}}}});
  }
  // Builds the reply a successful restore must equal: rows counts every record written back, and
  // left_out counts those deleted with it that could not return.
  json result(const std::string& title, int rows, int left_out, bool first = false) {
    return {{"title", title}, {"rows", rows}, {"left_out", left_out}, {"first_in_space", first}};
  }
  json ids(const std::string& table) {
    return test::sql_rows("SELECT id FROM " + table + " ORDER BY id");
  }
  // Everything a restore may change, to show that a refusal changed nothing.
  json state() {
    // One row: ids as comma lists for the three record tables, and counts for the trash and sync
    // tables.
    return test::sql_rows(
        "SELECT (SELECT group_concat(id) FROM kb_nodes), (SELECT group_concat(id) FROM "
        "kb_documents), (SELECT group_concat(id) FROM investigations), (SELECT count(*) FROM "
        "deleted_records), (SELECT count(*) FROM sync_tombstones), (SELECT count(*) FROM "
        "sync_restores), (SELECT count(*) FROM deleted_case_chats)");
  }
};

TEST_F(TrashRestoreTest, ManualWithItsKnowledgeAndLinks) {
  doc("d1", ME, "Pump manual.pdf");
  node("n1", ME, "d1");
  node("n2", ME, "d1");
  node("outside");
  link("l1", "n1", "n2");
  link("l2", "n1", "outside");
  del("kb_documents", "d1");
  del("kb_nodes", "outside");  // not written back, so l2 cannot come back
  // Moving outside's deletion to 2020 sets it apart from d1's deletion, so it is not restored with
  // the manual.
  deleted_at("kb_nodes", "outside", "2020-01-01T00:00:00.000Z");

  // Four rows come back (d1, n1, n2 and l1), and l2 is left out because its target stays deleted.
  EXPECT_EQ(restore("kb_documents", "d1"), result("Pump manual.pdf", 4, 1));
  EXPECT_EQ(ids("kb_nodes"), json::parse(R"([["n1"],["n2"]])"));
  EXPECT_EQ(ids("kb_links"), json::parse(R"([["l1"]])"));
  // What came back lost its trash rows and tombstones; never-carried deletions need no restore.
  EXPECT_EQ(test::sql_rows("SELECT table_name, record_id FROM deleted_records ORDER BY id"),
            json::parse(R"([["kb_links","l2"],["kb_nodes","outside"]])"));
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_tombstones WHERE record_id IN ('d1','n1','n2','l1')"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM sync_restores"), 0);
  // d1's trash rows are gone after the restore, so a second restore has nothing to bring back.
  EXPECT_EQ(refused("kb_documents", "d1"),
            "That is no longer kept: deleted things are kept for 60 days.");
}

TEST_F(TrashRestoreTest, NodeWithItsLinks) {
  node("n1", ME, nullptr, "Valve timing");
  node("n2");
  link("l1", "n1", "n2");
  link("l2", "n2", "n1");
  del("kb_nodes", "n1");  // the cascade takes both links
  // Three rows: the node and both links, whichever end of each link the node was on.
  EXPECT_EQ(restore("kb_nodes", "n1"), result("Valve timing", 3, 0));
  EXPECT_EQ(ids("kb_links"), json::parse(R"([["l1"],["l2"]])"));
  EXPECT_EQ(scalar("SELECT count(*) FROM deleted_records"), 0);
}

// Deleted twice with different content (an edit came back in between): the restore brings the
// newest copy, and the older one stays as a version.
TEST_F(TrashRestoreTest, AnOlderCopyInTheTrashStaysAsAVersion) {
  node("n1", ME, nullptr, "Edit taken by the first deletion");
  del("kb_nodes", "n1");
  node("n1", ME, nullptr, "Edit taken by the second deletion");
  del("kb_nodes", "n1");
  // One row is written back although the node had two trash rows.
  EXPECT_EQ(restore("kb_nodes", "n1"), result("Edit taken by the second deletion", 1, 0));
  EXPECT_EQ(scalar("SELECT count(*) FROM deleted_records"), 0);
  const json kept = test::sql_rows(
      "SELECT reason, json_extract(content, '$.title') FROM versions WHERE kind = 'record' AND "
      "record_id = 'n1'");
  // The older copy is kept as a record version with reason "sync".
  EXPECT_EQ(kept, json::parse(R"([["sync","Edit taken by the first deletion"]])"));
}

TEST_F(TrashRestoreTest, KnowledgeWithoutItsManualStaysDeleted) {
  doc("d1");
  node("n1", ME, "d1");
  del("kb_documents", "d1");
  json before = state();
  // n1's manual d1 is still deleted, so n1 alone is refused, and state() shows nothing was
  // written.
  EXPECT_EQ(refused("kb_nodes", "n1"), "That cannot come back now: what it belongs to is gone.");
  EXPECT_EQ(state(), before);
}

TEST_F(TrashRestoreTest, UndeclaredReferencesToRowsThatAreGone) {
  doc("d1");
  node("n1", ME, "d1");
  node("n2", ME, "d1");
  // n1 points at n2, which returns with it, and at ids that never existed.
  test::sql_run(
      "UPDATE kb_nodes SET parent_id = 'n2', merged_into = 'ghost', spine_slot_id = "
      "'no-slot' WHERE id = 'n1'");
  node("alone");
  // alone's parent never existed, so its reference must be cleared when alone is restored.
  test::sql_run("UPDATE kb_nodes SET parent_id = 'gone-parent' WHERE id = 'alone'");
  del("kb_documents", "d1");
  del("kb_nodes", "alone");
  // Three rows: d1, n1 and n2; alone was deleted separately and stays in the trash.
  EXPECT_EQ(restore("kb_documents", "d1")["rows"], 3);
  // n2 came back in the same restore: kept. The others name nothing: cleared.
  EXPECT_EQ(test::sql_rows("SELECT parent_id, merged_into, spine_slot_id FROM kb_nodes WHERE "
                           "id = 'n1'"),
            json::parse(R"([["n2",null,null]])"));
  // Restored alone: one row, with its dangling parent_id set to NULL.
  EXPECT_EQ(restore("kb_nodes", "alone"), result("Node", 1, 0));
  EXPECT_EQ(scalar("SELECT parent_id FROM kb_nodes WHERE id = 'alone'"), nullptr);
}

TEST_F(TrashRestoreTest, CaseFamilyWithLinksAndChats) {
  kase("p", nullptr, ME, "Chamber leak");
  kase("c", "p");
  kase("g", "c");
  kase("later", "p");
  case_link("p", "n-x");
  case_link("g", "n-y");
  chat("chat-p", "p");
  chat("chat-g", "g");
  // later is deleted first and moved to 2020, so it is not part of the family deletion below.
  del("investigations", "later");
  deleted_at("investigations", "later", "2020-01-01T00:00:00.000Z");
  // Children first, then the parent; deleting the cases detaches their chats, as the next check
  // shows.
  for (const char* id : {"g", "c", "p"}) del("investigations", id);
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_sessions WHERE investigation_id IS NOT NULL"), 0);

  // Five rows: the three cases and the two case links; the two chats are reattached without being
  // counted.
  EXPECT_EQ(restore("investigations", "p"), result("Chamber leak", 5, 0));
  EXPECT_EQ(ids("investigations"), json::parse(R"([["c"],["g"],["p"]])"));
  EXPECT_EQ(test::sql_rows("SELECT id, parent_id FROM investigations ORDER BY id"),
            json::parse(R"([["c","p"],["g","c"],["p",null]])"));
  EXPECT_EQ(scalar("SELECT count(*) FROM investigation_links"), 2);
  EXPECT_EQ(test::sql_rows("SELECT id, investigation_id FROM chat_sessions ORDER BY id"),
            json::parse(R"([["chat-g","g"],["chat-p","p"]])"));
  // The restore uses up the chat records kept for the deleted cases.
  EXPECT_EQ(scalar("SELECT count(*) FROM deleted_case_chats"), 0);

  // Deleted long before its parent: comes back alone, its parent link cleared while the
  // parent is gone.
  del("investigations", "p");
  EXPECT_EQ(restore("investigations", "later"), result("Case", 1, 0));
  EXPECT_EQ(scalar("SELECT parent_id FROM investigations WHERE id = 'later'"), nullptr);
}

TEST_F(TrashRestoreTest, RefusalsChangeNothing) {
  node("n1");
  node("n2");
  link("l1", "n1", "n2");
  // The link is deleted on its own before n1, and a link alone cannot be restored.
  del("kb_links", "l1");
  del("kb_nodes", "n1");
  // A nullptr org gives a node that belongs to no space.
  node("team-node", nullptr);
  del("kb_nodes", "team-node");
  node("again");
  del("kb_nodes", "again");
  node("again");
  json before = state();
  EXPECT_EQ(refused("kb_links", "l1"), "That cannot be brought back.");
  // Case links are refused the same way as kb_links, whatever the id.
  EXPECT_EQ(refused("investigation_links", "a|b|c|d"), "That cannot be brought back.");
  EXPECT_EQ(refused("kb_nodes", "missing"),
            "That is no longer kept: deleted things are kept for 60 days.");
  // A node without a space is the personal space's, never a team's.
  EXPECT_EQ(refused("kb_nodes", "team-node", TEAM),
            "That is no longer kept: deleted things are kept for 60 days.");
  // "again" still has a trash row but exists again, so it gets its own refusal rather than the
  // not-kept one.
  EXPECT_EQ(refused("kb_nodes", "again"), "It is back already.");
  EXPECT_EQ(refused("kb_nodes", "n1", "someone-else"), "This space is not one of yours.");
  EXPECT_EQ(state(), before);
}

TEST_F(TrashRestoreTest, CarriedDeletionsAndTheClock) {
  // Fixed clock: 2025-06-01T12:00:00.000Z.
  core::set_clock_for_testing([] { return *core::parse_time_ms("2025-06-01T12:00:00.000Z"); });
  node("behind");
  node("ahead");
  del("kb_nodes", "behind");
  del("kb_nodes", "ahead");
  // Deleted on a computer whose clock runs ahead, and carried by the sync.
  test::sql_run(
      "UPDATE sync_tombstones SET carried = 1, deleted_at = CASE record_id WHEN "
      "'ahead' THEN '2025-06-01T12:00:00.001Z' ELSE '2025-06-01T11:59:59.999Z' END");
  // All trash rows predate both tombstones.
  test::sql_run("UPDATE deleted_records SET deleted_at = '2025-06-01T11:59:00.000Z'");
  json before = state();
  // One millisecond ahead of the clock is already enough to refuse.
  EXPECT_EQ(refused("kb_nodes", "ahead"),
            "That was deleted at a time ahead of this computer's clock (one of the two "
            "computers' clocks is wrong), so it cannot come back until that time has passed.");
  EXPECT_EQ(state(), before);

  EXPECT_EQ(restore("kb_nodes", "behind")["rows"], 1);
  // The carried deletion of "behind" gets a restore row holding the fixed clock time, this
  // machine's identity and the personal space.
  EXPECT_EQ(test::sql_rows("SELECT table_name, record_id, restored_at, machine_id, space_id FROM "
                           "sync_restores"),
            json::array({{"kb_nodes", "behind", "2025-06-01T12:00:00.000Z",
                          core::machine_identity(app_.app_dir()).id, "me"}}));
  // The fixed updated_at from node() is replaced with the restore time.
  EXPECT_EQ(scalar("SELECT updated_at FROM kb_nodes WHERE id = 'behind'"),
            "2025-06-01T12:00:00.000Z");
  core::set_clock_for_testing(nullptr);
}

TEST_F(TrashRestoreTest, FirstRestoreThatTheRepositoryCarries) {
  for (const char* id : {"a", "b", "c"}) {
    node(id);
    del("kb_nodes", id);
  }
  // Every tombstone is marked carried and old, so each restore below writes a sync_restores row.
  test::sql_run("UPDATE sync_tombstones SET carried = 1, deleted_at = '2020-01-01T00:00:00.000Z'");
  const auto sync = app_.app_dir() / "sync";
  // A sync folder with a repo but no git.json.
  std::filesystem::create_directories(sync / "repo");
  EXPECT_EQ(restore("kb_nodes", "a")["first_in_space"], false);  // no git.json: nothing carries
  // a's restore row is removed so that b meets an empty sync_restores table.
  test::sql_run("DELETE FROM sync_restores");
  test::write_file(sync / "git.json", "{}");
  EXPECT_EQ(restore("kb_nodes", "b")["first_in_space"], true);
  EXPECT_EQ(restore("kb_nodes", "c")["first_in_space"], false);  // had restore rows before
}

TEST_F(TrashRestoreTest, WaitsForTheSyncAndTellsTheStatus) {
  node("n1");
  del("kb_nodes", "n1");
  // Shortened lock timings keep the restore's wait on the held lock brief.
  core::set_sync_lock_timings_for_testing(
      core::SyncLockTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(100)});
  {
    // Holding the sync lock in this scope makes the restore refuse; the lock is released at the
    // closing brace.
    auto sync = core::sync_try_lock();
    EXPECT_EQ(refused("kb_nodes", "n1"), "A sync is running. Restore again in a moment.");
  }
  core::set_sync_lock_timings_for_testing(std::nullopt);
  // The refused restore wrote nothing back.
  EXPECT_EQ(scalar("SELECT count(*) FROM kb_nodes"), 0);

  restore("kb_nodes", "n1");
  EXPECT_TRUE(core::registry_lock()->state_of(ME).nudge);  // without a sync engine: a nudge

  std::vector<std::string> told;
  // With a hook set, the restore reports its space through the hook.
  set_restore_status_hook(
      [&](std::string_view space, core::CallContext&) { told.emplace_back(space); });
  // n1 is deleted again so the second restore has something to bring back.
  del("kb_nodes", "n1");
  restore("kb_nodes", "n1");
  set_restore_status_hook(nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{ME}));
}

}  // namespace
}  // namespace orvu::versions
