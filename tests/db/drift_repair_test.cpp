#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/drift_repair.hpp"
#include "db/holder.hpp"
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

json rows(const std::string& sql) {
  return query_rows(sql, {});
}

std::vector<std::string> live_columns(const std::string& table) {
  return run_with_database([&](const DbGuard& c) { return table_columns(c, table); });
}

bool has_column(const std::string& table, const std::string& column) {
  auto columns = live_columns(table);
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

json schema_audit_diffs() {
  json out = json::array();
  for (auto& row : rows("SELECT diff FROM audit_log WHERE entity_type = 'schema' AND entity_id = "
                        "'schema.sql' AND action = 'repair' ORDER BY rowid"))
    out.push_back(json::parse(row[0].get<std::string>()));
  return out;
}

// --- Reading the schema text ------------------------------------------------------------------

struct LineCase {
  const char* line;
  const char* name;  // nullptr: not a column
  const char* definition;
};

TEST(DeclaredTables, EachBodyLineIsJudgedByItself) {
  const LineCase cases[] = {
      {"  id TEXT PRIMARY KEY,", "id", "id TEXT PRIMARY KEY"},
      {"  -- a comment line", nullptr, nullptr},
      {"  note TEXT, -- trailing comment", "note", "note TEXT"},
      {"  \"quoted\" TEXT,,\r", "quoted", "\"quoted\" TEXT"},
      // Table constraints, whatever their spacing or case.
      {"  PRIMARY KEY (a, b)", nullptr, nullptr},
      {"  primary key(a)", nullptr, nullptr},
      {"  UNIQUE(equipment_key, index_key)", nullptr, nullptr},
      {"  FOREIGN KEY (a) REFERENCES t(id)", nullptr, nullptr},
      {"  CHECK (a > 0),", nullptr, nullptr},
      {"  CHECK(a > 0)", nullptr, nullptr},
      {"  CONSTRAINT c UNIQUE (a)", nullptr, nullptr},
      // Columns whose names begin with a constraint keyword's letters.
      {"  checked_at TEXT NOT NULL,", "checked_at", "checked_at TEXT NOT NULL"},
      {"  unique_code TEXT", "unique_code", "unique_code TEXT"},
      {"  constraint_set TEXT", "constraint_set", "constraint_set TEXT"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("CREATE TABLE IF NOT EXISTS t (\n") + c.line + "\n);\n";
    auto tables = parse_declared_tables(text);
    ASSERT_EQ(tables.size(), 1u) << c.line;
    EXPECT_EQ(tables[0].name, "t");
    if (c.name == nullptr) {
      EXPECT_TRUE(tables[0].columns.empty()) << c.line;
    } else {
      ASSERT_EQ(tables[0].columns.size(), 1u) << c.line;
      EXPECT_EQ(tables[0].columns[0].name, c.name) << c.line;
      EXPECT_EQ(tables[0].columns[0].definition, c.definition) << c.line;
    }
  }
}

TEST(DeclaredTables, BuiltInSchemaGivesEveryTableAndColumn) {
  auto tables = parse_declared_tables(SCHEMA_SQL);
  ASSERT_EQ(tables.size(), 61u);
  EXPECT_EQ(tables.front().name, "organizations");
  size_t columns = 0;
  for (const auto& t : tables) columns += t.columns.size();
  // Every column of every table, space_host_me.checked_at included.
  EXPECT_EQ(columns, 594u);

  auto host_me = std::find_if(tables.begin(), tables.end(),
                              [](const DeclaredTable& t) { return t.name == "space_host_me"; });
  ASSERT_NE(host_me, tables.end());
  std::vector<std::string> names;
  for (const auto& c : host_me->columns) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"space_id", "user_id", "login", "role", "checked_at"}));
  // The CR of the file's CR LF line ends is not part of a definition.
  for (const auto& t : tables)
    for (const auto& c : t.columns) EXPECT_EQ(c.definition.find('\r'), std::string::npos);
}

TEST(DeclaredTables, TextsThatEndEarlyStopTheParse) {
  EXPECT_TRUE(parse_declared_tables("CREATE TABLE IF NOT EXISTS t").empty());
  EXPECT_TRUE(parse_declared_tables("CREATE TABLE IF NOT EXISTS t (\n a TEXT\n)").empty());
  // Only the exact marker counts.
  EXPECT_TRUE(parse_declared_tables("CREATE TABLE t (\n a TEXT\n);").empty());
  auto two = parse_declared_tables(
      "CREATE TABLE IF NOT EXISTS a (\n x TEXT\n);\nCREATE TABLE IF NOT EXISTS b (\n y TEXT\n);");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, "b");
  EXPECT_EQ(two[1].columns[0].name, "y");
}

// --- Repairing older databases ----------------------------------------------------------------

TEST(SchemaDriftRepair, CurrentDatabaseGivesAnEmptyReport) {
  test::TempAppData app;
  LogCapture log;
  app.prepare();
  EXPECT_TRUE(repair_schema_drift().empty());
  EXPECT_FALSE(log.has_containing("schema repair"));
  EXPECT_FALSE(log.has_containing("schema drift"));
  EXPECT_TRUE(schema_audit_diffs().empty());
}

TEST(SchemaDriftRepair, AddsAMissingColumnAndAuditsIt) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    old.age("kb_documents", {"file_hash"});
    old.add_space();
    old.exec(
        "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, uploaded_by) VALUES ('d1', 'org-1', 'a.pdf', 'a.pdf', 'application/pdf', "
        "'/a.pdf', 3, 'user-1')");
  }
  LogCapture log;
  app.prepare();

  EXPECT_TRUE(has_column("kb_documents", "file_hash"));
  EXPECT_EQ(rows("SELECT id, file_hash FROM kb_documents"), json::parse(R"([["d1", null]])"));
  EXPECT_TRUE(log.has("schema repair: kb_documents.file_hash"));
  EXPECT_EQ(schema_audit_diffs(),
            json::parse(R"([{"added":["kb_documents.file_hash"],"unrepaired":[]}])"));
  auto audit = rows(
      "SELECT length(id), id = lower(id), substr(id, 15, 1), org_id, user_id, diff FROM "
      "audit_log WHERE entity_type = 'schema'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0][0], 36);
  EXPECT_EQ(audit[0][1], 1);
  EXPECT_EQ(audit[0][2], "4");
  EXPECT_TRUE(audit[0][3].is_null());
  EXPECT_TRUE(audit[0][4].is_null());
  // Written without white space, "added" first.
  EXPECT_EQ(audit[0][5], R"({"added":["kb_documents.file_hash"],"unrepaired":[]})");

  // Repaired once: the next start finds nothing to report.
  app.prepare();
  EXPECT_EQ(schema_audit_diffs().size(), 1u);
}

TEST(SchemaDriftRepair, ReportsWhatCannotBeAddedInPlaceAtEveryStart) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    old.add_space();
    old.age("sessions", {"token"});            // TEXT NOT NULL UNIQUE
    old.age("space_host_me", {"checked_at"});  // TEXT NOT NULL, no DEFAULT
    // DEFAULT (datetime('now')) is refused only on a table that holds rows; color is addable.
    old.age("labels", {"created_at", "color"});
    old.exec("INSERT INTO labels (id, org_id, name) VALUES ('l1', 'org-1', 'urgent')");
    old.exec("DROP TABLE IF EXISTS inferred_files");
    old.exec("CREATE TABLE inferred_files (id TEXT PRIMARY KEY)");  // several columns missing
  }
  LogCapture log;
  app.prepare();

  const json diffs = schema_audit_diffs();
  ASSERT_EQ(diffs.size(), 1u);
  const json& unrepaired = diffs[0]["unrepaired"];
  auto reported = [&](const std::string& text) {
    return std::find(unrepaired.begin(), unrepaired.end(), text) != unrepaired.end();
  };
  EXPECT_TRUE(reported("sessions.token: key or unique columns cannot be added in place"))
      << unrepaired;
  EXPECT_TRUE(
      reported("space_host_me.checked_at: NOT NULL without a DEFAULT cannot be added in place"))
      << unrepaired;
  bool sqlite_refusal = false;
  for (const auto& text : unrepaired)
    if (text.get<std::string>().starts_with("labels.created_at: ") &&
        text.get<std::string>().find("non-constant default") != std::string::npos)
      sqlite_refusal = true;
  EXPECT_TRUE(sqlite_refusal) << unrepaired;
  EXPECT_TRUE(
      log.has("schema drift NOT repaired: sessions.token: key or unique columns cannot "
              "be added in place"));
  EXPECT_FALSE(has_column("sessions", "token"));
  EXPECT_FALSE(has_column("space_host_me", "checked_at"));
  EXPECT_FALSE(has_column("labels", "created_at"));
  EXPECT_TRUE(has_column("labels", "color"));
  // Addable columns of the sparse table came in; its NOT NULL ones without a default did not.
  EXPECT_GT(diffs[0]["added"].size(), 1u);

  // Reported, and audited, again.
  app.prepare();
  const json again = schema_audit_diffs();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[1]["added"].empty());
  EXPECT_EQ(again[1]["unrepaired"], unrepaired);
}

TEST(SchemaDriftRepair, MissingTableIsReported) {
  test::TempAppData app;
  // The schema text always makes its tables before the repair; call it on a database that lost
  // one afterwards.
  run_statement("DROP TABLE lookup_misses", {});
  auto report = repair_schema_drift();
  EXPECT_TRUE(report.added.empty());
  EXPECT_EQ(report.unrepaired, std::vector<std::string>{"lookup_misses (table missing)"});
}

TEST(SchemaDriftRepair, LiveNamesMatchWithoutRegardToCase) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    old.add_space();
    old.exec("DROP TABLE lookup_misses");
    old.exec(
        "CREATE TABLE lookup_misses (ID TEXT PRIMARY KEY, Org_Id TEXT NOT NULL, TOOL TEXT NOT "
        "NULL, asked TEXT NOT NULL, Kind TEXT NOT NULL, message TEXT, Created_At TEXT NOT NULL)");
  }
  app.prepare();
  EXPECT_TRUE(schema_audit_diffs().empty());
  EXPECT_EQ(live_columns("lookup_misses").size(), 7u);
}

TEST(SchemaDriftRepair, FollowUpsMarkOldDeletionsAndResetRangesOnce) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    old.add_space();
    old.age("sync_tombstones", {"carried"});
    old.age("kb_nodes", {"taught_version", "merged_into"});
    old.exec(
        "INSERT INTO sync_tombstones (table_name, record_id) VALUES ('kb_nodes', 'gone-1'), "
        "('kb_links', 'gone-2')");
    static constexpr std::string_view doc =
        "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, uploaded_by, deep_read_ranges, extraction_state) VALUES ('{}', 'org-1', 'f', "
        "'f', 'application/pdf', '/f', 1, 'user-1', '{}', 'deep')";
    old.exec(fmt::format(doc, "no-nodes", "[[1,4]]"));
    old.exec(fmt::format(doc, "with-node", "[[2,3]]"));
    old.exec(fmt::format(doc, "unread", "[]"));
    old.exec(
        "INSERT INTO kb_nodes (id, org_id, document_id, node_type, title, content) VALUES ('n1', "
        "'org-1', 'with-node', 'fact', 'T', 'C')");
  }
  LogCapture log;
  app.prepare();

  EXPECT_EQ(rows("SELECT record_id, carried FROM sync_tombstones ORDER BY record_id"),
            json::parse(R"([["gone-1", 1], ["gone-2", 1]])"));
  EXPECT_TRUE(log.has("schema repair: 2 earlier deletion(s) marked as carried"));
  EXPECT_EQ(rows("SELECT id, deep_read_ranges, extraction_state FROM kb_documents ORDER BY id"),
            json::parse(R"([["no-nodes", "[]", "none"], ["unread", "[]", "deep"],
                            ["with-node", "[[2,3]]", "deep"]])"));
  // Two node columns were added; the reset ran once.
  int reset_lines = 0;
  for (const auto& r : log.records)
    if (r.message == "schema repair: reset deep-read ranges on 1 document(s) that hold no nodes")
      ++reset_lines;
  EXPECT_EQ(reset_lines, 1);

  // Deletions made from now on are not carried.
  run_statement("DELETE FROM kb_nodes WHERE id = 'n1'", {});
  EXPECT_EQ(rows("SELECT carried FROM sync_tombstones WHERE record_id = 'n1'"),
            json::parse("[[0]]"));
}

TEST(SchemaDriftRepair, UnreadableTableStopsTheRepairButKeepsEarlierAdditions) {
  test::TempAppData app(test::Database::NotPrepared);
  {
    OldDatabase old(app.app_dir());
    old.add_space();
    old.age("kb_documents", {"file_hash"});
    // A view whose table is gone stands where a later table is declared: its columns cannot be
    // read.
    old.exec(
        "DROP TABLE sessions; CREATE TABLE gone (x); CREATE VIEW sessions AS SELECT * FROM gone; "
        "DROP TABLE gone;");
  }
  LogCapture log;
  app.prepare();
  EXPECT_TRUE(log.has_containing("schema drift repair failed: Database error: "));
  EXPECT_TRUE(has_column("kb_documents", "file_hash"));
  EXPECT_FALSE(log.has_containing("schema repair: "));
  EXPECT_TRUE(schema_audit_diffs().empty());
  // The start went on.
  EXPECT_TRUE(log.has("Schema migrations ensured"));
}

}  // namespace
}  // namespace orvu::db
