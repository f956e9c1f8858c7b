// What an import replaces or deletes stays somewhere: a conflict copy, a version or the trash;
// and the merges that used to drop a side's value or stop every later import.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

class NoLoss : public ImportTest {
 protected:
  json versions_of(const std::string& record_id) {
    return rows(
        "SELECT table_name, reason, content FROM versions WHERE kind = 'record' AND record_id = ?1 "
        "ORDER BY rowid",
        {record_id});
  }
  void mark_seen(const std::string& table, const std::string& id, const std::string& ts) {
    sql("INSERT OR REPLACE INTO sync_seen (table_name, record_id, ts, space_id) VALUES (?1, ?2, "
        "?3, ?4)",
        {table, id, ts, PERSONAL});
  }
  void local_case(const std::string& id, const std::string& ts, const std::string& hypothesis,
                  double confidence) {
    sql("INSERT INTO investigations (id, org_id, title, status, hypothesis, confidence, "
        "created_by, created_at, updated_at) VALUES (?1, ?2, 'Case', 'active', ?3, ?4, "
        "'user-1', ?5, ?6)",
        {id, PERSONAL, hypothesis, confidence, T10, ts});
  }
};

// The version both computers shared replaced by a newer one: silent, but a bundle may come from
// a computer that never saw the local version, so it stays as a version.
TEST_F(NoLoss, ABundleKeepsTheRowItReplacesAsAVersion) {
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, created_at, updated_at) "
      "VALUES ('n1', ?1, 'fact', 'Title from here', 'text', ?2, ?2)",
      {PERSONAL, T10});
  mark_seen("kb_nodes", "n1", T10);
  json incoming = node_row("n1", std::nullopt, T11);
  incoming["title"] = "Title from there";
  folder_.record("kb_nodes", incoming);
  const ImportReport report = import(folder_);
  EXPECT_EQ(report.updated, 1u);
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(value("SELECT title FROM kb_nodes WHERE id = 'n1'"), "Title from there");
  const json kept = versions_of("n1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0][0], "kb_nodes");
  EXPECT_EQ(kept[0][1], "sync");
  EXPECT_EQ(json::parse(kept[0][2].get<std::string>())["title"], "Title from here");
}

// Tables whose deletions the trash does not keep: the deleted row stays as a version.
TEST_F(NoLoss, ADeletionKeepsWhatTheTrashDoesNot) {
  sql("INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, created_at, "
      "updated_at) VALUES ('m1', ?1, 'etch-1', 'Etcher renamed here', ?2, ?2)",
      {PERSONAL, T10});
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, created_at, updated_at) "
      "VALUES ('n1', ?1, 'fact', 'In the trash', 'text', ?2, ?2)",
      {PERSONAL, T10});
  folder_.tombstone("equipment_registry", "m1", T11).tombstone("kb_nodes", "n1", T11);
  const ImportReport report = import(folder_);
  EXPECT_EQ(report.tombstones_applied, 2u);
  EXPECT_EQ(value("SELECT count(*) FROM equipment_registry"), 0);
  const json kept = versions_of("m1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json::parse(kept[0][2].get<std::string>())["display_name"], "Etcher renamed here");
  // The trash holds the node; no second copy.
  EXPECT_EQ(versions_of("n1"), json::array());
  EXPECT_EQ(value("SELECT count(*) FROM deleted_records WHERE record_id = 'n1'"), 1);
}

// Both computers changed a case; neither has a chain. Each side's hypothesis used to become NULL
// and the case counted "merged".
TEST_F(NoLoss, ACaseMergeNeverDropsASidesHypothesis) {
  local_case("c1", T11, "Pump worn", 0.7);
  json incoming = case_row("c1", T12);
  incoming["title"] = "Case";
  incoming["hypothesis"] = "Valve sticks";
  incoming["confidence"] = 0.4;
  incoming["reasoning_chain"] = nullptr;
  folder_.record("investigations", incoming);
  const ImportReport report = import(folder_);
  EXPECT_EQ(report.merged, 0u);
  EXPECT_EQ(report.conflicts, 1u);
  EXPECT_EQ(rows("SELECT hypothesis, confidence FROM investigations WHERE id = 'c1'"),
            json::parse(R"([["Valve sticks", 0.4]])"));
  const json conflict = rows("SELECT kept, local_json, fields_json FROM sync_conflicts")[0];
  EXPECT_EQ(conflict[0], "remote");
  EXPECT_EQ(json::parse(conflict[1].get<std::string>())["hypothesis"], "Pump worn");
  EXPECT_EQ(conflict[2], R"(["confidence","hypothesis"])");
  // A bundle's other computer knows only its own version: its time stays the one seen.
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'c1'"), T12);
}

// The older version of a case again: the merge keeps everything here, so nothing is written,
// and the same conflict is kept once however often the bundle comes.
TEST_F(NoLoss, AnOlderCaseAgainWritesNothing) {
  local_case("c1", T12, "Pump worn", 0.7);
  json older = case_row("c1", T11);
  older["title"] = "Case";
  older["hypothesis"] = "Valve sticks";
  older["confidence"] = 0.7;
  folder_.record("investigations", older);
  for (int round = 0; round < 2; ++round) {
    const ImportReport report = import(folder_);
    EXPECT_EQ(report.kept_local, 1u);
  }
  EXPECT_EQ(rows("SELECT hypothesis, updated_at FROM investigations WHERE id = 'c1'"),
            json::array({json::array({"Pump worn", T12})}));
  EXPECT_EQ(value("SELECT count(*) FROM sync_conflicts"), 1);
  EXPECT_EQ(value("SELECT kept FROM sync_conflicts"), "local");
}

// The role is in the link's sync key but not in its primary key: another role for the same case
// and entity used to fail every later import on the primary key.
TEST_F(NoLoss, ALinkRoleChangeIsAnUpdate) {
  local_case("c1", T10, "h", 0.5);
  sql("INSERT INTO investigation_links (investigation_id, entity_type, entity_id, link_role) "
      "VALUES ('c1', 'node', 'n1', 'supports')");
  folder_.record("investigations", case_row("c1", T10))
      .record("investigation_links",
              {{"investigation_id", "c1"},
               {"entity_type", "node"},
               {"entity_id", "n1"},
               {"link_role", "refutes"}},
              std::nullopt);
  const ImportReport report = import(folder_);
  EXPECT_EQ(report.per_table.at("investigation_links").updated, 1u);
  EXPECT_EQ(rows("SELECT link_role FROM investigation_links"), json::parse(R"([["refutes"]])"));
  const json kept = versions_of("c1|node|n1|supports");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json::parse(kept[0][2].get<std::string>())["link_role"], "supports");
  EXPECT_EQ(import(folder_).per_table.at("investigation_links").unchanged, 1u);
}

// A row the table refuses is left out with a warning naming it; the rest comes in.
TEST_F(NoLoss, ARecordThatBreaksAConstraintIsLeftOut) {
  json bad = node_row("n-bad", std::nullopt, T10);
  bad["content"] = nullptr;
  folder_.record("kb_nodes", bad).record("kb_nodes", node_row("n-good", std::nullopt, T10));
  const ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 1u);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_TRUE(report.warnings[0].starts_with("Record records/kb_nodes/n-bad.json was left out: "))
      << report.warnings[0];
  EXPECT_EQ(rows("SELECT id FROM kb_nodes WHERE id LIKE 'n-%'"), json::parse(R"([["n-good"]])"));
  EXPECT_EQ(value("SELECT count(*) FROM sync_seen WHERE record_id = 'n-bad'"), 0);
}

// An own bundle finds every record equal; it says nothing of what another computer has seen.
TEST_F(NoLoss, AnOwnBundleMovesNoSeenTime) {
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, created_at, updated_at) "
      "VALUES ('n1', ?1, 'fact', 'Node n1', 'text', ?2, ?3)",
      {PERSONAL, T10, T11});
  mark_seen("kb_nodes", "n1", T10);
  folder_.manifest(1, "0.3.2", "this-machine")
      .record("kb_nodes", node_row("n1", std::nullopt, T11));
  EXPECT_EQ(import(folder_).unchanged, 1u);
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'n1'"), T10);
}

}  // namespace
}  // namespace orvu::syncimport::test
