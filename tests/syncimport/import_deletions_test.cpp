// Tombstones and restores in a full import: their time rules, ties both ways, and bad files.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

// local_case inserts an investigation in 'org-1', which is the PERSONAL space, with the given
// updated_at.
class Deletions : public ImportTest {
 protected:
  void local_case(const std::string& id, const std::string& updated_at) {
    sql("INSERT INTO investigations (id, org_id, title, created_by, updated_at) VALUES (?1, "
        "'org-1', 't', 'user-1', ?2)",
        {id, updated_at});
  }
};

// Each case empties investigations, tombstones and the trash, then imports one tombstone dated
// deleted_at from machine m2. A local edit dated at or before the deletion is deleted and counted
// as applied. A strictly later edit is kept, counted as kept, and no tombstone is stored. With no
// local row the tombstone is stored; where a local tombstone already exists, the later of the two
// dates survives.
TEST_F(Deletions, TombstoneTimeRules) {
  struct Case {
    const char* what;
    const char* local_updated;  // nullptr: no local row
    const char* deleted_at;
    bool row_stays;
    std::uint64_t applied, stored, kept;
    const char* deleted_here = nullptr;  // a deletion made here before the import
  };
  const Case cases[] = {
      {"older edit is deleted", T10, T11, false, 1, 0, 0},
      {"a tie goes to the deletion", T11, T11, false, 1, 0, 0},
      {"a later edit wins", T12, T11, true, 0, 0, 1},
      {"a record never here is stored", nullptr, T11, false, 0, 1, 0},
      {"an earlier deletion here gives way", nullptr, T11, false, 0, 1, 0, T10},
      {"a later deletion here stays", nullptr, T11, false, 0, 1, 0, T12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM investigations");
    sql("DELETE FROM sync_tombstones");
    sql("DELETE FROM deleted_records");
    if (c.local_updated) local_case("c1", c.local_updated);
    if (c.deleted_here)
      sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at, machine_id, carried, "
          "space_id) VALUES ('investigations', 'c1', ?1, 'm1', 0, ?2)",
          {c.deleted_here, PERSONAL});
    // Each case gets its own folder, named after the case, so files from earlier cases are not
    // read.
    FolderBuilder folder(dir_.path() / c.what);
    folder.tombstone("investigations", "c1", c.deleted_at, "m2");
    ImportReport report = import(folder);
    EXPECT_EQ(value("SELECT count(*) FROM investigations"), c.row_stays ? 1 : 0);
    EXPECT_EQ(report.tombstones_applied, c.applied);
    EXPECT_EQ(report.tombstones_stored, c.stored);
    EXPECT_EQ(report.edits_kept_over_delete, c.kept);
    // The report counts as changed only when a row was actually removed.
    EXPECT_EQ(report.changed, c.applied > 0);
    json stone = rows("SELECT deleted_at, carried, space_id, machine_id FROM sync_tombstones");
    if (c.row_stays) {
      EXPECT_TRUE(stone.empty());
    } else {
      ASSERT_EQ(stone.size(), 1u);
      // The dates compare as text, which orders these fixed-width ISO stamps by time. A later
      // local stone keeps carried 0 and machine m1. Otherwise the stone is the incoming one,
      // marked carried 1 and naming machine m2.
      if (c.deleted_here && std::string_view(c.deleted_here) > c.deleted_at)
        EXPECT_EQ(stone[0], json::array({c.deleted_here, 0, PERSONAL, "m1"}));
      else
        EXPECT_EQ(stone[0], json::array({c.deleted_at, 1, PERSONAL, "m2"}));
    }
    if (c.applied) {  // the trash shows where the deletion came from
      EXPECT_EQ(value("SELECT machine_id FROM deleted_records WHERE record_id = 'c1'"), "m2");
    }
  }
}

// Malformed tombstones give warnings without stopping the import: an unknown table, an id that
// does not fit investigation_links' key (the file name shows "|" sanitized to "_"), and an empty
// array. A non-.json file is passed over with no warning.
TEST_F(Deletions, BadTombstones) {
  folder_.tombstone("no_such_table", "x", T10)
      .tombstone("investigation_links", "a|b|c", T10)
      .raw("tombstones/investigations/bad.json", "[]")
      .raw("tombstones/kb_nodes/array.json", R"(["kb_nodes","n9","2026-03-01T10:00:00.000Z"])")
      .raw("tombstones/investigations/skip.txt", "x");
  ImportReport report = import(folder_);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "Tombstone tombstones/investigation_links/a_b_c.json has a malformed id",
                "Unreadable tombstone tombstones/investigations/bad.json: invalid length 0, "
                "expected struct Tombstone with 4 elements",
                "Tombstone tombstones/no_such_table/x.json names an unknown table",
            }));
  // The array form is a tombstone like any other.
  EXPECT_EQ(report.tombstones_stored, 1u);
  EXPECT_EQ(value("SELECT deleted_at FROM sync_tombstones WHERE record_id = 'n9'"), T10);
}

// A local tombstone at T11 meets a restore and the case row dated T10. A restore at or after the
// deletion lifts it, and the row is inserted. An older restore, or one dated in the future, leaves
// the deletion, and the record is counted as skipped_deleted, without any warning.
TEST_F(Deletions, RestoreLiftsANotNewerTombstoneAndTheCaseComesBack) {
  struct Case {
    const char* what;
    const char* restored_at;
    bool lifted;
  };
  const Case cases[] = {
      {"later restore", T12, true},
      {"a tie goes to the restore", T11, true},
      {"older restore", T10, false},
      {"a restore dated tomorrow is ignored", "2999-01-01T00:00:00.000Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM investigations");
    sql("DELETE FROM sync_tombstones");
    sql("DELETE FROM sync_restores");
    sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES "
        "('investigations', 'c1', ?1)",
        {T11});
    FolderBuilder folder(dir_.path() / c.what);
    folder.restore("investigations", "c1", c.restored_at)
        .record("investigations", case_row("c1", T10));
    ImportReport report = import(folder);
    EXPECT_EQ(report.restores_applied, c.lifted ? 1u : 0u);
    EXPECT_EQ(value("SELECT count(*) FROM investigations"), c.lifted ? 1 : 0);
    EXPECT_EQ(report.skipped_deleted, c.lifted ? 0u : 1u);
    EXPECT_TRUE(report.warnings.empty());
  }
  // A second import of the same restore leaves sync_restores as it was.
  FolderBuilder again(dir_.path() / "a tie goes to the restore");
  import(again);
  // Taken after the first re-import, so the comparison shows that the second changes nothing.
  json before = rows("SELECT * FROM sync_restores");
  ASSERT_EQ(before.size(), 1u);
  import(again);
  EXPECT_EQ(rows("SELECT * FROM sync_restores"), before);
}

// "c 1" and "c_1" share a file name: the restore of one does not lift the deletion of the other.
TEST_F(Deletions, ARestoreOfANamesakeLeavesTheDeletion) {
  // The restore of "c_1" does not match "c 1", so the T11 tombstone still deletes the T10 case.
  local_case("c 1", T10);
  folder_.tombstone("investigations", "c 1", T11).restore("investigations", "c_1", T12);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.tombstones_applied, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM investigations"), 0);
}

// A local restore dated the same as the incoming tombstone blocks it: the tombstone is neither
// applied nor stored, and the row stays.
TEST_F(Deletions, ATombstoneMeetingARestoreIsNotApplied) {
  local_case("c1", T10);
  sql("INSERT INTO sync_restores (table_name, record_id, restored_at) VALUES ('investigations', "
      "'c1', ?1)",
      {T11});
  folder_.tombstone("investigations", "c1", T11);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.tombstones_applied + report.tombstones_stored, 0u);
  EXPECT_EQ(value("SELECT count(*) FROM investigations"), 1);
}

// Both records have id c1 and so go to the same path; raw truncates, so the second import sees
// only the T12 version. At T11 the tie goes to the deletion; at T12 the row is inserted and the
// local tombstone is removed.
TEST_F(Deletions, LocalDeletionHoldsBackAnEditUnlessItIsLater) {
  sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES ('investigations', "
      "'c1', ?1)",
      {T11});
  folder_.record("investigations", case_row("c1", T11));
  ImportReport tie = import(folder_);
  EXPECT_EQ(tie.skipped_deleted, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM investigations"), 0);

  folder_.record("investigations", case_row("c1", T12));
  ImportReport later = import(folder_);
  EXPECT_EQ(later.inserted, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones WHERE record_id = 'c1'"), 0);
}

// A team folder whose manifest names TEAM, imported in the team context; its chat message
// tombstone is counted as left out of the space and is not stored.
TEST_F(Deletions, TeamTombstoneOfAChatIsLeftOut) {
  make_team();
  FolderBuilder team(dir_.path() / "team", TEAM);
  team.tombstone("chat_messages", "m1", T10);
  ImportReport report = import(team, context(TEAM));
  EXPECT_EQ(report.left_out_of_space, 1u);
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones"), 0);
}

}  // namespace
}  // namespace orvu::syncimport::test

namespace orvu::syncimport::test {
namespace {

// Deleting the case with plain SQL already unbinds its chat session and writes a tombstone, as the
// next lines check. Importing a restore and the record at the deletion's own time inserts the case
// again, rebinds the chat, and leaves deleted_case_chats empty.
TEST_F(Deletions, ARestoredCaseGetsItsChatsBack) {
  local_case("c1", T10);
  sql("INSERT INTO chat_sessions (id, user_id, org_id, investigation_id) VALUES ('s1', 'user-1', "
      "'org-1', 'c1')");
  sql("DELETE FROM investigations WHERE id = 'c1'");  // here: unbinds the chat, notes it
  ASSERT_EQ(value("SELECT investigation_id FROM chat_sessions WHERE id = 's1'"), nullptr);
  const std::string deleted_at =
      value("SELECT deleted_at FROM sync_tombstones WHERE record_id = 'c1'").get<std::string>();
  // The restore is as old as the deletion: a tie goes to the restore.
  FolderBuilder folder(dir_.path() / "restored");
  folder.restore("investigations", "c1", deleted_at)
      .record("investigations", case_row("c1", deleted_at));
  ImportReport report = import(folder);
  EXPECT_EQ(report.restores_applied, 1u);
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(value("SELECT investigation_id FROM chat_sessions WHERE id = 's1'"), "c1");
  EXPECT_EQ(value("SELECT count(*) FROM deleted_case_chats"), 0);
}

}  // namespace
}  // namespace orvu::syncimport::test
