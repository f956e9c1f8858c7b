// The foreign-key repair at the end of a full import: relaxed, re-pointed, dropped, rolled back.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

TEST_F(ImportTest, UnknownNullableUserIsRelaxed) {
  json node = node_row("n1", std::nullopt, T10);
  node["reviewed_by"] = "ghost";
  folder_.record("kb_nodes", node);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.references_relaxed, 1u);
  EXPECT_EQ(value("SELECT reviewed_by FROM kb_nodes WHERE id = 'n1'"), nullptr);
}

TEST_F(ImportTest, CaseByAnUnknownPersonIsRePointed) {
  json c = case_row("c1", T10);
  c["created_by"] = "ghost";
  folder_.record("investigations", c);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.references_relaxed, 1u);
  // No user has the space's id here: the space's oldest user.
  EXPECT_EQ(value("SELECT created_by FROM investigations WHERE id = 'c1'"), "user-1");
  // The re-pointed creator is the repair's, not an edit here: the same folder changes nothing.
  ImportReport again = import(folder_);
  EXPECT_EQ(again.unchanged, 1u);
  EXPECT_EQ(again.conflicts, 0u);
  EXPECT_FALSE(again.changed);
}

TEST_F(ImportTest, OrphansAreDroppedWithoutTraceAndNotCountedAsInserted) {
  folder_.record("kb_nodes", node_row("n1", "missing-doc", T10))
      .record("kb_nodes", node_row("n2", "missing-doc", T10))
      .record("kb_nodes", node_row("n3", std::nullopt, T10))
      .record("kb_links",
              {{"id", "l1"},
               {"source_node_id", "n3"},
               {"target_node_id", "gone"},
               {"link_type", "related"},
               {"created_at", T10}},
              "created_at");
  ImportReport report = import(folder_);
  EXPECT_EQ(report.orphans_dropped,
            (std::map<std::string, std::uint64_t>{{"kb_links", 1}, {"kb_nodes", 2}}));
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(report.per_table.at("kb_nodes").inserted, 1u);
  EXPECT_EQ(report.per_table.at("kb_links").inserted, 0u);
  EXPECT_EQ(report.warnings.back(),
            "3 records in kb_links, kb_nodes referred to rows that are not in your organization "
            "and were left out.");
  // The repair's deletions leave no tombstone, seen mark or trash row behind.
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen WHERE record_id IN ('n1', 'n2', 'l1')"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM deleted_records"), 0);
}

TEST_F(ImportTest, ADanglingReferenceFromAnUnsyncedTableRollsEverythingBack) {
  // A local row of a table that does not sync already points nowhere: nothing can repair it.
  sql("PRAGMA foreign_keys = OFF");
  sql("INSERT INTO users (id, org_id, name, email) VALUES ('u9', 'no-such-org', 'n', 'e')");
  sql("PRAGMA foreign_keys = ON");
  folder_.record("equipment_registry", registry_row("r1", "k1", T10));
  EXPECT_EQ(import_error(folder_, context()),
            "Import rolled back: rows in users refer to rows this machine does not have. Nothing "
            "was changed.");
  EXPECT_EQ(value("SELECT count(*) FROM equipment_registry"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen"), 0);
}

TEST_F(ImportTest, NoUserToPointAtDropsTheRowInstead) {
  // A team space without users or members: a case's NOT NULL creator has nowhere to point.
  make_team();
  FolderBuilder team(dir_.path() / "team", TEAM);
  json c = case_row("c1", T10, TEAM);
  c["created_by"] = "ghost";
  team.record("investigations", c);
  ImportReport report = import(team, context(TEAM));
  EXPECT_EQ(report.orphans_dropped.at("investigations"), 1u);
  EXPECT_EQ(report.inserted, 0u);
}

TEST_F(ImportTest, ASpaceWithoutItsRowHereImportsTwiceWithoutChanges) {
  // This computer has no organizations row for the space: the references to it are repaired,
  // and the repaired rows must still match the unchanged folder on the next import.
  const std::string space = "org-9";
  FolderBuilder folder(dir_.path() / "unknown-space", space);
  folder.record("equipment_registry", registry_row("r1", "etch-01", T10, space))
      .record("kb_nodes", node_row("n1", std::nullopt, T10, space))
      .record("kb_nodes", node_row("n2", std::nullopt, T11, space));
  ImportReport first = import(folder, context(space));
  EXPECT_EQ(first.inserted, 3u);
  EXPECT_EQ(first.references_relaxed, 2u);
  EXPECT_EQ(value("SELECT count(*) FROM kb_nodes WHERE org_id IS NULL"), 2);

  ImportReport second = import(folder, context(space));
  EXPECT_EQ(second.updated, 0u);
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.unchanged, 3u);
  EXPECT_EQ(second.conflicts, 0u);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(value("SELECT count(*) FROM sync_conflicts"), 0);
}

}  // namespace
}  // namespace orvu::syncimport::test
