#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "db/fts.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "old_database.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

using nlohmann::json;
using test::LogCapture;

json rows(const std::string& sql, Params params = {}) {
  return query_rows(sql, std::move(params));
}

void run(const std::string& sql) {
  run_with_database([&](const DbGuard& c) { run_sql_batch(c, sql); });
}

// The ids of the nodes whose index entry matches query, in id order.
json node_matches(const std::string& query) {
  return rows(
      "SELECT n.id FROM kb_nodes_fts f JOIN kb_nodes n ON n.rowid = f.rowid "
      "WHERE kb_nodes_fts MATCH ?1 ORDER BY n.id",
      {query});
}

json schema_of(const std::string& like) {
  return rows("SELECT type, name, sql FROM sqlite_master WHERE name LIKE ?1 ORDER BY name", {like});
}

bool index_has_aliases() {
  return run_with_database([](const DbGuard& c) {
    try {
      Statement probe(c, "SELECT aliases FROM kb_nodes_fts LIMIT 0");
      return true;
    } catch (const AppError&) {
      return false;
    }
  });
}

void add_node(const std::string& id, const std::string& title, const std::string& aliases = "[]") {
  run_statement(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, aliases) VALUES (?1, "
      "(SELECT id FROM organizations LIMIT 1), 'fact', ?2, 'body text', ?3)",
      {id, title, aliases});
}

int rebuilt_lines(const LogCapture& log) {
  int n = 0;
  for (const auto& r : log.records)
    if (r.message.starts_with("FTS5: node index rebuilt")) ++n;
  return n;
}

TEST(NodeIndex, FreshDatabaseGetsTheIndexWithAliases) {
  test::TempAppData app(test::Database::NotPrepared);
  LogCapture log;
  app.prepare();
  EXPECT_TRUE(log.has("FTS5: node index rebuilt with aliases"));
  EXPECT_TRUE(log.has("FTS5 virtual table, triggers, and backfill ensured"));
  EXPECT_TRUE(index_has_aliases());

  // The triggers keep it current: an alias, a changed title and a deletion.
  add_node("n1", "Vacuum interlock", R"(["turbo pump", "TMP"])");
  add_node("n2", "Chamber heater");
  EXPECT_EQ(node_matches("turbo"), json::parse(R"([["n1"]])"));
  EXPECT_EQ(node_matches("tmp"), json::parse(R"([["n1"]])"));
  run_statement("UPDATE kb_nodes SET title = 'Lid heater' WHERE id = 'n2'", {});
  EXPECT_EQ(node_matches("lid"), json::parse(R"([["n2"]])"));
  EXPECT_EQ(node_matches("chamber"), json::array());
  run_statement("DELETE FROM kb_nodes WHERE id = 'n1'", {});
  EXPECT_EQ(node_matches("turbo"), json::array());

  // The workspace index follows its chunks as well.
  run_statement(
      "INSERT INTO workspace_chunks (id, org_id, path, chunk_index, heading, text, file_mtime, "
      "file_size) VALUES ('c1', 'o', 'notes.md', 0, 'Pump', 'bearing noise at startup', 't', 1)",
      {});
  EXPECT_EQ(rows("SELECT rowid FROM workspace_chunks_fts WHERE workspace_chunks_fts MATCH "
                 "'bearing'")
                .size(),
            1u);
}

TEST(NodeIndex, PlainIndexIsRemadeWithAliasesAndFilled) {
  test::TempAppData app;
  add_node("n1", "Gate valve", R"(["slit valve"])");
  run("DROP TRIGGER kb_nodes_fts_insert; DROP TRIGGER kb_nodes_fts_delete; "
      "DROP TRIGGER kb_nodes_fts_update; DROP TABLE kb_nodes_fts;"
      "CREATE VIRTUAL TABLE kb_nodes_fts USING fts5(title, content, content='kb_nodes', "
      "content_rowid='rowid', tokenize='unicode61');"
      "INSERT INTO kb_nodes_fts(kb_nodes_fts) VALUES('rebuild');");
  ASSERT_FALSE(index_has_aliases());

  LogCapture log;
  ensure_fts();
  EXPECT_TRUE(log.has("FTS5: node index rebuilt with aliases"));
  EXPECT_TRUE(index_has_aliases());
  EXPECT_EQ(node_matches("slit"), json::parse(R"([["n1"]])"));
  EXPECT_EQ(schema_of("kb_nodes_fts_%date").size(), 1u);  // the update trigger is back
}

TEST(NodeIndex, RebuiltOnlyWhenItsCountIsOff) {
  test::TempAppData app;
  add_node("n1", "Wafer handler");
  LogCapture log;

  // Equal counts: left alone, even when an entry is out of date.
  run("DROP TRIGGER kb_nodes_fts_update; UPDATE kb_nodes SET title = 'Robot arm';");
  ensure_fts();
  EXPECT_EQ(rebuilt_lines(log), 0);
  EXPECT_EQ(node_matches("robot"), json::array());
  EXPECT_EQ(schema_of("kb_nodes_fts_update").size(), 1u);

  // A node that arrived while the insert trigger was missing: counts differ, rebuilt.
  run("DROP TRIGGER kb_nodes_fts_insert;");
  add_node("n2", "Load lock");
  ensure_fts();
  EXPECT_TRUE(log.has("FTS5: node index rebuilt"));
  EXPECT_EQ(node_matches("lock"), json::parse(R"([["n2"]])"));
  EXPECT_EQ(node_matches("robot"), json::parse(R"([["n1"]])"));

  // Fewer nodes than entries: a deletion that the index did not see.
  run("DROP TRIGGER kb_nodes_fts_delete; DELETE FROM kb_nodes WHERE id = 'n2';");
  ensure_fts();
  EXPECT_EQ(rebuilt_lines(log), 2);
  EXPECT_EQ(node_matches("lock"), json::array());

  // Consistent again: nothing more.
  ensure_fts();
  EXPECT_EQ(rebuilt_lines(log), 2);
}

TEST(NodeIndex, FailedRebuildLeavesTheIndexAsItWasAndTheWorkspaceIndexIsStillMade) {
  test::TempAppData app;
  add_node("n1", "Wafer handler");
  // An index whose content table is gone cannot be rebuilt.
  run("DROP TRIGGER kb_nodes_fts_insert; DROP TRIGGER kb_nodes_fts_delete; "
      "DROP TRIGGER kb_nodes_fts_update; DROP TABLE kb_nodes_fts;"
      "CREATE VIRTUAL TABLE kb_nodes_fts USING fts5(title, content, aliases, "
      "content='kb_nodes_gone', content_rowid='rowid');"
      "DROP TABLE workspace_chunks_fts;");
  const json before = schema_of("kb_nodes_fts%");

  LogCapture log;
  ensure_fts();
  EXPECT_TRUE(log.has_containing("FTS5 node index setup FAILED (the index as it was stays): "));
  EXPECT_EQ(schema_of("kb_nodes_fts%"), before);  // no trigger was left behind
  EXPECT_EQ(schema_of("workspace_chunks_fts").size(), 1u);
  EXPECT_EQ(schema_of("workspace_chunks_fts_%").size(), 7u);  // 3 triggers, 4 shadow tables
}

TEST(NodeIndex, GuardFailureIsTheOnlyFailureReturned) {
  test::TempAppData app;
  run_with_database([](const DbGuard&) {
    try {
      ensure_fts();
      ADD_FAILURE() << "ensure_fts ran under a held guard";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), NESTED_ACCESS_TEXT);
    }
  });
}

// --- The case index -----------------------------------------------------------------------

void add_case(const std::string& id, const std::string& title, const std::string& evidence,
              const std::string& header) {
  run_statement(
      "INSERT INTO investigations (id, org_id, title, evidence, header, created_by) VALUES (?1, "
      "(SELECT id FROM organizations LIMIT 1), ?2, ?3, ?4, (SELECT id FROM users LIMIT 1))",
      {id, title, evidence, header});
}

TEST(CaseIndex, EvidenceAndHeaderAreFlattenedIntoWords) {
  test::TempAppData app;
  struct Case {
    const char* evidence;
    const char* header;
    const char* indexed_evidence;
    const char* indexed_header;
  };
  const Case cases[] = {
      {R"([{"text":"pump tripped","citation":"log p.3"},"plain string"])",
       R"({"customer":"A","fix_held":"yes","serial":7})", "pump tripped log p.3", "A"},
      {R"({"a":{"text":"arc"},"b":{"citation":"fig 2"}})",
       R"({"subsystem":"RF","fix_checked_at":"t","resolution_class":"x","tool":"etch"})",
       "arc   fig 2", "RF etch"},
      {"not json", "not json", "", ""},
      {"[]", "{}", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "case-" + std::to_string(++n);
    add_case(id, "Case " + id, c.evidence, c.header);
    auto indexed = rows(
        "SELECT f.evidence, f.header FROM case_fts f JOIN investigations i ON i.rowid = f.rowid "
        "WHERE i.id = ?1",
        {id});
    ASSERT_EQ(indexed.size(), 1u) << c.evidence;
    EXPECT_EQ(indexed[0][0], c.indexed_evidence) << c.evidence;
    EXPECT_EQ(indexed[0][1], c.indexed_header) << c.header;
  }
  EXPECT_EQ(rows("SELECT rowid FROM case_fts WHERE case_fts MATCH 'tripped'").size(), 1u);
}

TEST(CaseIndex, ExternalContentFormIsRebuiltAsATableOfItsOwn) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    test::OldDatabase old(app.app_dir());
    old.add_space();
    // The older index read its text from investigations and had no header column.
    old.exec(
        "CREATE VIRTUAL TABLE case_fts USING fts5(title, hypothesis, outcome_notes, "
        "content='investigations', content_rowid='rowid');"
        "CREATE TRIGGER case_fts_insert AFTER INSERT ON investigations BEGIN INSERT INTO "
        "case_fts(rowid, title, hypothesis, outcome_notes) VALUES (new.rowid, new.title, "
        "new.hypothesis, new.outcome_notes); END;"
        "CREATE TRIGGER case_fts_update AFTER UPDATE ON investigations BEGIN INSERT INTO "
        "case_fts(case_fts, rowid, title, hypothesis, outcome_notes) VALUES ('delete', "
        "old.rowid, old.title, old.hypothesis, old.outcome_notes); INSERT INTO case_fts(rowid, "
        "title, hypothesis, outcome_notes) VALUES (new.rowid, new.title, new.hypothesis, "
        "new.outcome_notes); END;");
    old.exec(
        "INSERT INTO investigations (id, org_id, title, hypothesis, evidence, header, "
        "created_by) VALUES ('c1', 'org-1', 'Pressure drift', 'leaky seal', "
        "'[{\"text\":\"helium leak\"}]', '{\"customer\":\"Fab7\"}', 'user-1'), ('c2', 'org-1', "
        "'Arc events', NULL, NULL, '{}', 'user-1')");
  }
  app.prepare();

  auto table = rows("SELECT sql FROM sqlite_master WHERE name = 'case_fts'");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0].get<std::string>().find("content="), std::string::npos);
  EXPECT_EQ(rows("SELECT count(*) FROM case_fts"), json::parse("[[2]]"));
  auto match = [](const std::string& q) {
    return rows(
        "SELECT i.id FROM case_fts f JOIN investigations i ON i.rowid = f.rowid WHERE "
        "case_fts MATCH ?1 ORDER BY i.id",
        {q});
  };
  EXPECT_EQ(match("helium"), json::parse(R"([["c1"]])"));
  EXPECT_EQ(match("fab7"), json::parse(R"([["c1"]])"));
  EXPECT_EQ(match("arc"), json::parse(R"([["c2"]])"));
  // The new triggers: an update and a deletion.
  run_statement("UPDATE investigations SET header = '{\"customer\":\"Fab9\"}' WHERE id = 'c2'", {});
  EXPECT_EQ(match("fab9"), json::parse(R"([["c2"]])"));
  run_statement("DELETE FROM investigations WHERE id = 'c1'", {});
  EXPECT_EQ(match("helium"), json::array());
}

TEST(CaseIndex, RebuiltWhenACaseIsMissingAndLeftAloneOtherwise) {
  test::TempAppData app;
  add_case("c1", "Pressure drift", "[]", "{}");
  add_case("c2", "Arc events", "[]", "{}");

  // Equal counts with a stale text: left alone.
  run("DELETE FROM case_fts WHERE rowid = (SELECT rowid FROM investigations WHERE id = 'c2');"
      "INSERT INTO case_fts(rowid, title, hypothesis, outcome_notes, evidence, header) "
      "SELECT rowid, 'stale', '', '', '', '' FROM investigations WHERE id = 'c2';");
  ensure_case_fts();
  EXPECT_EQ(rows("SELECT rowid FROM case_fts WHERE case_fts MATCH 'stale'").size(), 1u);

  // One entry fewer than cases: rebuilt from the cases.
  run("DELETE FROM case_fts WHERE rowid = (SELECT rowid FROM investigations WHERE id = 'c1');");
  ensure_case_fts();
  EXPECT_EQ(rows("SELECT count(*) FROM case_fts"), json::parse("[[2]]"));
  EXPECT_EQ(rows("SELECT rowid FROM case_fts WHERE case_fts MATCH 'stale'").size(), 0u);
  EXPECT_EQ(rows("SELECT rowid FROM case_fts WHERE case_fts MATCH 'drift'").size(), 1u);
}

}  // namespace
}  // namespace orvu::db
