/*
 * Tests the table of migration steps and what preparing does to fresh, current and older
 * databases. The helpers rows, run, exists, create_text and snapshot each reach the database
 * through the holder and must not be called while a guard is held on the same thread. A test
 * builds a TempAppData, which is prepared unless NotPrepared is given, and may write older table
 * shapes with OldDatabase before calling prepare. A LogCapture records the log lines from its
 * creation, and problems() holds the warn and error lines among them.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "db/drift_repair.hpp"
#include "db/holder.hpp"
#include "db/migrations.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "old_database.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

using nlohmann::json;
using test::LogCapture;
using test::OldDatabase;

// Returns a JSON array with one array of column values per row. query_rows takes the lock itself.
json rows(const std::string& sql, Params params = {}) {
  return query_rows(sql, std::move(params));
}

// run_sql_batch runs several semicolon-separated statements in one locked call, which rows cannot
// do.
void run(const std::string& sql) {
  run_with_database([&](const DbGuard& c) { run_sql_batch(c, sql); });
}

// type is the sqlite_master type, such as "table", "index" or "trigger".
bool exists(const std::string& type, const std::string& name) {
  return !rows("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", {type, name}).empty();
}

// Gives the stored CREATE text, or an empty string when no such table exists.
std::string create_text(const std::string& table) {
  auto r = rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", {table});
  return r.empty() ? std::string() : r[0][0].get<std::string>();
}

// Everything a start could change: every stored object and the row count of every table.
json snapshot() {
  json out;
  out["schema"] = rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& t : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = t[0].get<std::string>();
    // The name is double-quoted so that any stored table name can be used. Only counts are
    // recorded, not row contents.
    out["rows"][name] = rows("SELECT count(*) FROM \"" + name + "\"")[0][0];
  }
  return out;
}

// --- The step table -------------------------------------------------------------------------

TEST(MigrationSteps, NumberedInOrderWithWhatTheirKindNeeds) {
  const auto steps = migration_steps();
  // Exactly 61 steps are expected, and each number equals its 1-based position in the list.
  ASSERT_EQ(steps.size(), 61u);
  for (size_t i = 0; i < steps.size(); ++i) {
    const MigrationStep& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << s.number);
    EXPECT_EQ(s.number, static_cast<int>(i) + 1);
    // Counts the '{' characters in the message. Each kind below bounds this count.
    const auto places = std::count(s.message.begin(), s.message.end(), '{');
    switch (s.kind) {
      // A tolerant column step is a single ALTER TABLE with exactly one '{' in its message.
      case StepKind::TolerantColumn:
        ASSERT_EQ(s.statements.size(), 1u);
        EXPECT_TRUE(s.statements[0].starts_with("ALTER TABLE "));
        EXPECT_EQ(places, 1);
        break;
      // A group holds two or more ALTER TABLE statements and has one or two '{' in its message.
      case StepKind::Group:
        EXPECT_GE(s.statements.size(), 2u);
        for (auto sql : s.statements) EXPECT_TRUE(sql.starts_with("ALTER TABLE ")) << sql;
        EXPECT_TRUE(places == 1 || places == 2);
        break;
      // A logged step has one statement of any form and one '{' in its message.
      case StepKind::Logged:
        EXPECT_EQ(s.statements.size(), 1u);
        EXPECT_EQ(places, 1);
        break;
      // A quiet step has at least one statement and no message at all.
      case StepKind::Quiet:
        EXPECT_GE(s.statements.size(), 1u);
        EXPECT_TRUE(s.message.empty());
        break;
      // A compound step works through its routine and carries no statements.
      case StepKind::Compound:
        EXPECT_NE(s.routine, nullptr);
        EXPECT_TRUE(s.statements.empty());
        break;
      // A log-line step only needs a message.
      case StepKind::LogLine:
        EXPECT_FALSE(s.message.empty());
        break;
    }
  }
}

// A fresh database has from the schema text what an older one gets from the column additions:
// each addition declares the column as the schema text does, or is one of the few columns that
// only the migrations make.
TEST(MigrationSteps, ColumnAdditionsAgreeWithTheSchemaText) {
  // Maps "table.column" to the column's definition text, parsed from SCHEMA_SQL.
  std::map<std::string, std::string> declared;
  for (const auto& t : parse_declared_tables(SCHEMA_SQL))
    for (const auto& c : t.columns) declared[t.name + "." + c.name] = c.definition;

  // Group 1 is the table, group 2 the definition from the column name on, and group 3 the column
  // name. For example, "ALTER TABLE chat_messages ADD COLUMN input_tokens INTEGER" gives the key
  // chat_messages.input_tokens and the definition "input_tokens INTEGER".
  const std::regex addition(R"(ALTER TABLE (\w+) ADD COLUMN ((\w+) .*))");
  std::set<std::string> migration_only;
  int additions = 0;
  for (const auto& step : migration_steps()) {
    for (std::string_view sql : step.statements) {
      std::match_results<std::string_view::const_iterator> m;
      // regex_match needs the whole statement to match, so any statement that is not a plain
      // column addition is skipped.
      if (!std::regex_match(sql.begin(), sql.end(), m, addition)) continue;
      ++additions;
      const std::string key = m[1].str() + "." + m[3].str();
      auto it = declared.find(key);
      if (it == declared.end())
        migration_only.insert(key);
      else
        EXPECT_EQ(it->second, m[2].str()) << key;
    }
  }
  // Exactly 67 additions are expected over all steps. The columns missing from the schema text
  // must be exactly these seven.
  EXPECT_EQ(additions, 67);
  EXPECT_EQ(migration_only,
            (std::set<std::string>{"investigations.parent_id", "chat_sessions.investigation_id",
                                   "kb_links.origin", "chat_sessions.equipment_key",
                                   "kb_extraction_jobs.steps", "investigations.mechanism_map",
                                   "investigations.hypothesis_class_history"}));
}

// --- Fresh and second starts ----------------------------------------------------------------

TEST(Migrations, FreshDatabaseGetsTheMigrationOnlyObjectsAndLogsNothingElse) {
  // NotPrepared delays prepare until after the LogCapture exists, so every line the first start
  // writes is captured.
  test::TempAppData app(test::Database::NotPrepared);
  LogCapture log;
  app.prepare();
  // A fresh start may log no warn or error line at all.
  EXPECT_EQ(log.problems(), std::vector<std::string>{});
  EXPECT_TRUE(log.has("Schema migrations ensured"));

  for (const char* column : {"investigations.parent_id", "investigations.mechanism_map",
                             "investigations.hypothesis_class_history", "kb_links.origin",
                             "chat_sessions.investigation_id", "chat_sessions.equipment_key",
                             "kb_extraction_jobs.steps"}) {
    std::string text(column);
    auto dot = text.find('.');
    // table_columns needs a guard, so it runs inside run_with_database. The text is split at the
    // dot into table and column.
    auto columns =
        run_with_database([&](const DbGuard& c) { return table_columns(c, text.substr(0, dot)); });
    EXPECT_NE(std::find(columns.begin(), columns.end(), text.substr(dot + 1)), columns.end())
        << column;
  }
  EXPECT_TRUE(exists("table", "consolidation_jobs"));
  EXPECT_TRUE(exists("table", "case_fts"));
  for (const char* index :
       {"idx_investigations_parent", "idx_kb_links_unique", "idx_kb_links_source",
        "idx_kb_links_target", "idx_pending_links_unresolved", "idx_kb_nodes_spine",
        "idx_consolidation_jobs_running", "idx_teaching_events_machine",
        "idx_knowledge_indexes_machine", "uq_knowledge_indexes_key"})
    EXPECT_TRUE(exists("index", index)) << index;
  EXPECT_TRUE(exists("trigger", "keep_deleted_kb_nodes"));
  EXPECT_TRUE(exists("trigger", "keep_case_chats"));
}

TEST(Migrations, SecondStartOnACurrentDatabaseChangesNothing) {
  test::TempAppData app;
  // The inserted node gives kb_nodes a non-zero count in the snapshot. The organization row comes
  // from the earlier prepare.
  run("INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n1', "
      "(SELECT id FROM organizations LIMIT 1), 'fact', 'Pump', 'text');");
  const json before = snapshot();
  LogCapture log;
  app.prepare();
  // Equal snapshots mean that no stored CREATE text and no row count changed.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(log.problems(), std::vector<std::string>{});
  EXPECT_FALSE(log.has_containing("rebuilt"));
  EXPECT_FALSE(log.has_containing("First run"));
}

// An older database in every old shape at once.
void make_old_shapes(OldDatabase& old) {
  // Two spaces are needed so that a later test can give the same machine key to both.
  old.add_space("org-1");
  old.add_space("org-2");
  old.age("kb_nodes", {"aliases", "merged_into", "consolidated_at", "taught_version"});
  // Recreates the three tables in their older forms. system_indexes has equipment_key UNIQUE
  // across all spaces, knowledge_indexes has UNIQUE(equipment_key, index_key), and sync_log's
  // CHECK allows only export and import.
  old.exec(
      "DROP TABLE system_indexes; DROP TABLE knowledge_indexes; DROP TABLE sync_log;"
      "CREATE TABLE system_indexes (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\n"
      "  equipment_key TEXT NOT NULL UNIQUE,\n"
      "  display_name TEXT NOT NULL,\n"
      "  content_md TEXT NOT NULL DEFAULT '',\n"
      "  version INTEGER NOT NULL DEFAULT 1,\n"
      "  pinned_sections TEXT NOT NULL DEFAULT '[]',\n"
      "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      ");\n"
      "CREATE TABLE knowledge_indexes (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\n"
      "  equipment_key TEXT NOT NULL,\n"
      "  index_key TEXT NOT NULL DEFAULT 'root',\n"
      "  parent_key TEXT,\n"
      "  title TEXT NOT NULL DEFAULT '',\n"
      "  display_name TEXT NOT NULL DEFAULT '',\n"
      "  content_md TEXT NOT NULL DEFAULT '',\n"
      "  version INTEGER NOT NULL DEFAULT 1,\n"
      "  pinned_sections TEXT NOT NULL DEFAULT '[]',\n"
      "  stale INTEGER NOT NULL DEFAULT 0,\n"
      "  pending_additions_md TEXT NOT NULL DEFAULT '',\n"
      "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "  UNIQUE(equipment_key, index_key)\n"
      ");\n"
      "CREATE TABLE sync_log (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  kind TEXT NOT NULL CHECK(kind IN ('export', 'import')),\n"
      "  path TEXT,\n"
      "  peer_machine TEXT,\n"
      "  report_json TEXT NOT NULL,\n"
      "  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))\n"
      ");");
  // Seeds the rows the repairs must keep or fix: a system index with no root knowledge index, a
  // chamber knowledge index, and two sync_log lines. It adds links l-a and l-b with the same
  // source, target and type, plus case_fts built on title alone.
  old.exec(
      "INSERT INTO system_indexes (id, org_id, equipment_key, display_name, content_md) VALUES "
      "('si-1', 'org-1', 'etch-1', 'Etcher 1', '# Etcher');"
      "INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, content_md) "
      "VALUES ('ki-sub', 'org-1', 'etch-1', 'chamber', 'Chamber', 'chamber text');"
      "INSERT INTO sync_log (id, kind, path, report_json, created_at) VALUES "
      "('l1', 'export', '/x', '{}', '2024-01-01T00:00:00.000Z'), "
      "('l2', 'import', '/y', '{\"n\":1}', '2024-01-02T00:00:00.000Z');"
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES "
      "('n1', 'org-1', 'fact', 'Pump', 'a'), ('n2', 'org-1', 'fact', 'Valve', 'b');"
      "INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES "
      "('l-a', 'n1', 'n2', 'causes'), ('l-b', 'n1', 'n2', 'causes'), "
      "('l-c', 'n1', 'n2', 'explains');"
      "CREATE VIRTUAL TABLE case_fts USING fts5(title, content='investigations', "
      "content_rowid='rowid');");
}

TEST(Migrations, OlderDatabaseIsBroughtUpOnceAndTheNextStartChangesNothing) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    // The block ends before prepare, so OldDatabase is destroyed before the migrations run.
    OldDatabase old(app.app_dir());
    make_old_shapes(old);
  }
  LogCapture first;
  app.prepare();
  EXPECT_TRUE(
      first.has("Migration: rebuilt system_indexes, knowledge_indexes without an "
                "account-blind UNIQUE"));
  EXPECT_TRUE(first.has("Migration sync_log.kind: rebuilt with the 'sync' kind"));
  EXPECT_TRUE(first.has("FTS5: node index rebuilt with aliases"));
  // Only the columns that cannot be added in place are reported.
  for (const auto& problem : first.problems())
    EXPECT_TRUE(problem.starts_with("warn: schema repair: ") ||
                problem.starts_with("error: schema drift NOT repaired: "))
        << problem;

  // A second start on the migrated database must change neither the schema nor the counts, and
  // must fold or rebuild nothing.
  const json after_first = snapshot();
  LogCapture second;
  app.prepare();
  EXPECT_EQ(snapshot(), after_first);
  EXPECT_EQ(second.problems(), std::vector<std::string>{});
  EXPECT_FALSE(second.has_containing("rebuilt"));
  EXPECT_FALSE(second.has_containing("folded"));
}

// --- Rebuilds -------------------------------------------------------------------------------

TEST(Migrations, AccountBlindUniqueConstraintsAreRemovedWithRowsKept) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    make_old_shapes(old);
  }
  app.prepare();

  // The rebuilt system_indexes carries no UNIQUE, and equipment_key ends at NOT NULL.
  const std::string system = create_text("system_indexes");
  EXPECT_EQ(system.find("UNIQUE"), std::string::npos) << system;
  EXPECT_NE(system.find("equipment_key TEXT NOT NULL,"), std::string::npos) << system;
  const std::string knowledge = create_text("knowledge_indexes");
  EXPECT_EQ(knowledge.find("UNIQUE"), std::string::npos) << knowledge;
  // The text ends at created_at, so the table-level UNIQUE clause that followed it in the old
  // shape is gone.
  EXPECT_TRUE(knowledge.ends_with("created_at TEXT NOT NULL DEFAULT (datetime('now'))\n)"))
      << knowledge;

  // stale did not exist in the old system_indexes. The rebuilt table has it, and the kept row
  // shows 0.
  EXPECT_EQ(rows("SELECT id, org_id, equipment_key, display_name, content_md, stale FROM "
                 "system_indexes"),
            json::parse(R"([["si-1", "org-1", "etch-1", "Etcher 1", "# Etcher", 0]])"));
  // The chamber index is kept; the root row was copied from the system index.
  EXPECT_EQ(rows("SELECT id, index_key, title, content_md FROM knowledge_indexes ORDER BY id"),
            json::parse(R"([["ki-sub", "chamber", "Chamber", "chamber text"],
                            ["si-1", "root", "Etcher 1", "# Etcher"]])"));
  // Dropping the old tables is no deletion of their rows.
  EXPECT_EQ(rows("SELECT count(*) FROM sync_tombstones WHERE table_name IN ('system_indexes', "
                 "'knowledge_indexes')"),
            json::parse("[[0]]"));
  // The triggers and indexes that went with the old tables are back.
  EXPECT_TRUE(exists("trigger", "sync_tomb_system_indexes"));
  EXPECT_TRUE(exists("trigger", "sync_tomb_knowledge_indexes"));
  EXPECT_TRUE(exists("index", "uq_knowledge_indexes_key"));

  // The same machine key in a second space is accepted now.
  run("INSERT INTO system_indexes (id, org_id, equipment_key, display_name) VALUES ('si-2', "
      "'org-2', 'etch-1', 'Etcher 1');"
      "INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, "
      "display_name) VALUES ('ki-2', 'org-2', 'etch-1', 'chamber', 'C', 'C');");
  // This delete fires sync_tomb_system_indexes, so exactly one tombstone for si-2 shows the
  // trigger was recreated.
  run_statement("DELETE FROM system_indexes WHERE id = 'si-2'", {});
  EXPECT_EQ(rows("SELECT count(*) FROM sync_tombstones WHERE record_id = 'si-2'"),
            json::parse("[[1]]"));
}

TEST(Migrations, RebuildRefusesATextOfAnotherTable) {
  test::TempAppData app;
  run_with_database([](const DbGuard& c) {
    try {
      rebuild_table(c, "sync_log", "CREATE TABLE other (id TEXT)");
      ADD_FAILURE() << "rebuild accepted another table's text";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(),
                "sync_log: the stored CREATE does not start with `CREATE TABLE "
                "sync_log`");
    }
  });
  EXPECT_TRUE(exists("table", "sync_log"));
}

TEST(Migrations, OldSyncLogCheckIsWidenedWithRowsKept) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    make_old_shapes(old);
  }
  app.prepare();
  // The widened CHECK now lists 'sync'.
  EXPECT_NE(create_text("sync_log").find("'sync'"), std::string::npos);
  // The rebuild adds space_id, which is null for the old rows, and keeps their created_at values
  // as stored.
  EXPECT_EQ(rows("SELECT id, kind, path, report_json, created_at, space_id FROM sync_log ORDER "
                 "BY id"),
            json::parse(R"([["l1", "export", "/x", "{}", "2024-01-01T00:00:00.000Z", null],
                            ["l2", "import", "/y", "{\"n\":1}", "2024-01-02T00:00:00.000Z",
                             null]])"));
  EXPECT_TRUE(exists("index", "idx_sync_log_created"));
  run_with_database(
      [](const DbGuard& c) { insert_sync_log(c, "org-1", "sync", "repo", {}, json{}); });
  EXPECT_EQ(rows("SELECT count(*) FROM sync_log WHERE kind = 'sync'"), json::parse("[[1]]"));
}

// --- Data repairs ---------------------------------------------------------------------------

TEST(Migrations, DuplicateLinksGoWithoutTrashCopiesButWithTombstones) {
  // A database of an earlier start: the trash triggers exist when the migrations begin.
  test::TempAppData app;
  // Dropping the unique index lets in l-a and l-b, which share source, target and link_type. l-c
  // differs by type.
  run(R"(
    DROP INDEX idx_kb_links_unique;
    INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES
      ('n1', (SELECT id FROM organizations LIMIT 1), 'fact', 'Pump', 'a'),
      ('n2', (SELECT id FROM organizations LIMIT 1), 'fact', 'Valve', 'b');
    INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES
      ('l-a', 'n1', 'n2', 'causes'), ('l-b', 'n1', 'n2', 'causes'), ('l-c', 'n1', 'n2', 'explains');
  )");
  ASSERT_TRUE(exists("trigger", "keep_deleted_kb_links"));
  app.prepare();
  // l-b is removed, while l-a and l-c stay.
  EXPECT_EQ(rows("SELECT id FROM kb_links ORDER BY id"), json::parse(R"([["l-a"], ["l-c"]])"));
  EXPECT_TRUE(exists("index", "idx_kb_links_unique"));
  EXPECT_EQ(rows("SELECT record_id FROM sync_tombstones WHERE table_name = 'kb_links'"),
            json::parse(R"([["l-b"]])"));
  // No trash copy was made for l-b, but it still got a tombstone.
  EXPECT_EQ(rows("SELECT count(*) FROM deleted_records"), json::parse("[[0]]"));
  // The trash triggers are back for deletions after the start.
  run_statement("DELETE FROM kb_links WHERE id = 'l-c'", {});
  EXPECT_EQ(rows("SELECT record_id FROM deleted_records"), json::parse(R"([["l-c"]])"));
}

TEST(Migrations, BackfillsFillOnlyWhatTheyCanTell) {
  test::TempAppData app;
  run(R"(
    INSERT INTO organizations (id, name, slug) VALUES ('org-2', 'Two', 'two');
    INSERT INTO kb_nodes (id, org_id, node_type, title, content, issue_id, metadata, source)
    VALUES
      ('both',     'org-2', 'f', 't', 'c', 'issue-1', '{"source":"workspace"}', 'document_extraction'),
      ('ws',       'org-2', 'f', 't', 'c', NULL,      '{"source":"workspace"}', 'document_extraction'),
      ('spaced',   'org-2', 'f', 't', 'c', NULL,      '{"source": "workspace"}', 'document_extraction'),
      ('manual',   'org-2', 'f', 't', 'c', 'issue-2', '{}', 'manual');
    INSERT INTO system_indexes (id, org_id, equipment_key, display_name) VALUES
      ('si-1', 'org-2', 'm-1', 'One');
    INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path,
                              file_size, uploaded_by)
    VALUES ('d-2', 'org-2', 'f', 'f', 'application/pdf', '/f', 1, (SELECT id FROM users LIMIT 1));
  )");
  app.prepare();
  // 'both' has an issue_id, so it becomes issue_resolution. 'ws' has metadata source workspace and
  // becomes workspace. 'spaced' writes the same JSON with a space after the colon, is not matched,
  // and stays document_extraction. 'manual' keeps manual despite its issue_id.
  EXPECT_EQ(rows("SELECT id, source FROM kb_nodes ORDER BY id"),
            json::parse(R"([["both", "issue_resolution"], ["manual", "manual"],
                            ["spaced", "document_extraction"], ["ws", "workspace"]])"));
  // org-2 has exactly one machine, m-1, so the keyless document gets that key.
  EXPECT_EQ(rows("SELECT equipment_key FROM kb_documents WHERE id = 'd-2'"),
            json::parse(R"([["m-1"]])"));
  auto registry = rows("SELECT id, org_id, equipment_key, display_name FROM equipment_registry");
  ASSERT_EQ(registry.size(), 1u);
  // The registry id is 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(registry[0][0].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(registry[0][1], "org-2");

  // A second machine in the space: a document without a key keeps none.
  run(R"(
    INSERT INTO system_indexes (id, org_id, equipment_key, display_name) VALUES
      ('si-2', 'org-2', 'm-2', 'Two');
    UPDATE kb_documents SET equipment_key = NULL;
  )");
  // With two machines in the space the machine cannot be told, so the key stays null. The registry
  // now holds a row for each machine.
  app.prepare();
  EXPECT_EQ(rows("SELECT equipment_key FROM kb_documents WHERE id = 'd-2'"),
            json::parse("[[null]]"));
  EXPECT_EQ(rows("SELECT count(*) FROM equipment_registry"), json::parse("[[2]]"));
}

// Start-up must not grow with the data: on a prepared database the node backfills that run at
// every start find their rows through an index instead of reading every node.
TEST(Migrations, NodeBackfillsReadAnIndexNotEveryNode) {
  // Steps 3 and 4 are the node backfills checked here. The last column of each EXPLAIN QUERY PLAN
  // row is the detail text.
  test::TempAppData app;
  for (const MigrationStep& step : migration_steps()) {
    if (step.number != 3 && step.number != 4) continue;
    ASSERT_EQ(step.statements.size(), 1u);
    const json plan = rows("EXPLAIN QUERY PLAN " + std::string(step.statements[0]));
    ASSERT_FALSE(plan.empty());
    for (const auto& row : plan) {
      const std::string detail = row.back().get<std::string>();
      // Every plan row must go through an idx_kb_nodes_backfill_ index, never a full scan of
      // kb_nodes.
      EXPECT_NE(detail, "SCAN kb_nodes") << "step " << step.number;
      EXPECT_NE(detail.find("USING INDEX idx_kb_nodes_backfill_"), std::string::npos)
          << "step " << step.number << ": " << detail;
    }
  }
}

TEST(Migrations, RootCopyLooksAtTheSpaceAndSkipsOnlyACollidingId) {
  test::TempAppData app;
  // org-a already has a root for etch-1, but org-b has none, so the check must look at the space.
  // The id si-c is already taken by an org-a chamber index.
  run(R"(
    INSERT INTO organizations (id, name, slug) VALUES ('org-a', 'A', 'a'), ('org-b', 'B', 'b');
    INSERT INTO system_indexes (id, org_id, equipment_key, display_name, content_md) VALUES
      ('si-a', 'org-a', 'etch-1', 'Etcher A', 'a text'),
      ('si-b', 'org-b', 'etch-1', 'Etcher B', 'b text'),
      ('si-c', 'org-b', 'cvd-2', 'CVD', 'c text'),
      ('si-d', 'org-b', 'pvd-3', 'PVD', 'd text');
    INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, display_name) VALUES
      ('ki-a', 'org-a', 'etch-1', 'root', 'Etcher A', 'Etcher A'),
      ('si-c', 'org-a', 'other', 'chamber', 'Chamber', 'Chamber');
  )");
  LogCapture log;
  // Called directly, not through prepare, so only this routine's effect is seen.
  copy_root_knowledge_indexes();

  // si-a is not copied because ki-a covers it. si-b and si-d are copied under their own ids. si-c
  // is skipped and the org-a row keeps that id.
  const json expected = json::parse(R"([
      ["ki-a", "org-a", "etch-1", "root", "Etcher A"],
      ["si-b", "org-b", "etch-1", "root", "Etcher B"],
      ["si-c", "org-a", "other", "chamber", "Chamber"],
      ["si-d", "org-b", "pvd-3", "root", "PVD"]])");
  const std::string query =
      "SELECT id, org_id, equipment_key, index_key, title FROM knowledge_indexes ORDER BY id";
  EXPECT_EQ(rows(query), expected);
  EXPECT_EQ(rows("SELECT content_md, display_name FROM knowledge_indexes WHERE id = 'si-b'"),
            json::parse(R"([["b text", "Etcher B"]])"));
  EXPECT_EQ(log.problems(),
            std::vector<std::string>{
                "warn: Migration knowledge_indexes root copy: system index si-c skipped, its id "
                "is already used by another knowledge index"});

  // Repeated: nothing new is copied.
  copy_root_knowledge_indexes();
  EXPECT_EQ(rows(query), expected);
}

TEST(Migrations, DuplicateKnowledgeIndexesAreFoldedIntoTheNewest) {
  test::TempAppData app;
  // Without the unique index, duplicate rows for the same machine and index key can exist in
  // org-2.
  run(R"(
    DROP INDEX uq_knowledge_indexes_key;
    INSERT INTO organizations (id, name, slug) VALUES ('org-2', 'Two', 'two');
    INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, display_name,
                                   content_md, pending_additions_md, version, updated_at)
    VALUES
      ('r-new', 'org-2', 'm1', 'root', 't', 't', 'A  ', '', 3, '2024-02-01'),
      ('r-old', 'org-2', 'm1', 'root', 't', 't', ' B', NULL, 1, '2024-01-01'),
      ('s-new', 'org-2', 'm1', 'sub', 't', 't', 'has B inside', '', 1, '2024-02-01'),
      ('s-old', 'org-2', 'm1', 'sub', 't', 't', 'B', 'p1', 1, '2024-01-01'),
      ('t-first', 'org-2', 'm2', 'root', 't', 't', 'x', 'q1', 1, '2024-03-01'),
      ('t-second', 'org-2', 'm2', 'root', 't', 't', 'x', 'q0  ', 1, '2024-03-01'),
      ('other-space', (SELECT id FROM organizations WHERE id <> 'org-2' LIMIT 1), 'm1', 'root',
       't', 't', 'A', '', 1, '2024-01-01');
  )");
  LogCapture log;
  // Three rows fold away: r-old into r-new, s-old into s-new, and t-first into t-second.
  app.prepare();
  EXPECT_TRUE(log.has("Migration knowledge_indexes: folded 3 duplicate rows"));
  // r-new's "A  " and r-old's " B" are trimmed and joined by a blank line, and its version goes
  // from 3 to 4. s-old's "B" already appears in "has B inside", so that content stays, while its
  // pending p1 moves over. With equal updated_at, t-second is kept and its trimmed "q0" comes
  // before "q1". other-space is untouched.
  EXPECT_EQ(rows("SELECT id, content_md, pending_additions_md, version FROM knowledge_indexes "
                 "ORDER BY id"),
            json::parse(R"([["other-space", "A", "", 1],
                            ["r-new", "A\n\nB", "", 4],
                            ["s-new", "has B inside", "p1", 2],
                            ["t-second", "x", "q0\n\nq1", 2]])"));
  // The kept row is restamped in ISO-8601 UTC form with milliseconds.
  auto stamped = rows("SELECT updated_at FROM knowledge_indexes WHERE id = 'r-new'");
  EXPECT_TRUE(std::regex_match(stamped[0][0].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(exists("index", "uq_knowledge_indexes_key"));
}

// ctest runs each test in a process of its own, so the holder is still empty here; run in one
// process with the others, the test skips once a connection was stored.
TEST(MigrationsWithoutDatabase, EveryStepFailsByItsKindAndTheRunGoesOn) {
  bool empty = false;
  {
    DbGuard guard = db_lock();
    empty = guard.connection() == nullptr;
  }
  if (!empty) GTEST_SKIP() << "another test already prepared the database";
  LogCapture log;
  // With no connection stored, every step fails, yet the run still reaches "Schema migrations
  // ensured".
  ensure_migrations();

  EXPECT_TRUE(log.has("Migration kb_nodes.source: Database error: DB not initialized"));
  EXPECT_TRUE(
      log.has("Migration chat_messages telemetry (ALTER TABLE chat_messages ADD COLUMN "
              "input_tokens INTEGER): Database error: DB not initialized"));
  EXPECT_TRUE(log.has("Migration kb_documents extraction-v2: Database error: DB not initialized"));
  EXPECT_TRUE(log.has("case_fts: Database error: DB not initialized"));
  EXPECT_TRUE(log.has_containing("Recently deleted: the triggers were not dropped: "));
  EXPECT_TRUE(log.has_containing("Recently deleted: the triggers were not made: "));
  // The sync_log rebuild logs nothing when it fails.
  EXPECT_FALSE(log.has_containing("Migration sync_log.kind"));
  EXPECT_TRUE(log.has("Schema migrations ensured"));

  // One line per failing statement of the logged kinds, one per compound step but the sync_log
  // rebuild, none for the quiet ones.
  size_t expected = 0;
  for (const auto& step : migration_steps()) {
    if (step.kind == StepKind::TolerantColumn || step.kind == StepKind::Logged ||
        step.kind == StepKind::Group)
      expected += step.statements.size();
    // Step 60 is the compound sync_log rebuild, which writes no line.
    if (step.kind == StepKind::Compound && step.number != 60) expected += 1;
  }
  EXPECT_EQ(log.problems().size(), expected);
}

}  // namespace
}  // namespace orvu::db
