/*
 * Checks how insert_sync_log writes sync_log rows and how table_columns reads a table's columns.
 * Each row gets a random version-4 UUID id, a created_at text from the test clock, compact JSON
 * for the report and NULL for a missing peer. A kind the schema refuses throws a Database AppError
 * carrying SQLITE_CONSTRAINT and leaves no row. TearDown clears the fixed clock after each test.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "support/app_fixture.hpp"

namespace orvu::db {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class SyncLog : public ::testing::Test {
 protected:
  void TearDown() override { core::set_clock_for_testing(nullptr); }
  test::TempAppData app_;
};

TEST_F(SyncLog, RowsInTheSameMillisecondGetTheirOwnIds) {
  // Both inserts read this one clock value, so the two ids cannot differ by time and must come
  // from elsewhere.
  core::set_clock_for_testing([] { return std::int64_t{1767225600123}; });  // 2026-01-01
  const json report = {{"tables", {{"kb_nodes", {{"written", 3}, {"skipped", json::array()}}}}},
                       {"note", "a b"}};
  run_with_database([&](const DbGuard& c) {
    EXPECT_EQ(insert_sync_log(c, "space-1", "export", "/tmp/out", std::nullopt, report), 1u);
    EXPECT_EQ(insert_sync_log(c, "space-1", "sync", "https://h/r.git", "machine-2", report), 1u);
  });
  // ORDER BY kind puts "export" before "sync", so rows[0] is the export row with no peer and
  // rows[1] the sync row.
  const auto rows = query_rows(
      "SELECT id, kind, path, peer_machine, typeof(peer_machine), report_json, created_at, "
      "space_id FROM sync_log ORDER BY kind",
      {});
  ASSERT_EQ(rows.size(), 2u);
  // Version-4 UUID form: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& row : rows) {
    EXPECT_TRUE(std::regex_match(row[0].get<std::string>(), uuid)) << row[0];
    // Both rows carry the fixed clock's milliseconds as UTC text with the .123 part kept.
    EXPECT_EQ(row[6], "2026-01-01T00:00:00.123Z");
    EXPECT_EQ(row[7], "space-1");
    // One line of JSON without blanks between tokens; blanks inside texts stay.
    EXPECT_EQ(row[5], R"({"note":"a b","tables":{"kb_nodes":{"skipped":[],"written":3}}})");
  }
  EXPECT_NE(rows[0][0], rows[1][0]);
  EXPECT_EQ(rows[0][1], "export");
  // typeof is 'null' only for SQL NULL; an empty string would give 'text'.
  EXPECT_EQ(rows[0][4], "null");  // NULL, not the empty text
  EXPECT_EQ(rows[1][3], "machine-2");
}

TEST_F(SyncLog, KindOutsideTheCheckFailsAsDatabaseError) {
  run_with_database([&](const DbGuard& c) {
    try {
      // "upload" is not a kind the table's CHECK admits, so the insert must throw.
      insert_sync_log(c, "s", "upload", "p", std::nullopt, json::object());
      ADD_FAILURE() << "insert succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Database);
      ASSERT_TRUE(e.sqlite().has_value());
      EXPECT_EQ(e.sqlite()->code, SQLITE_CONSTRAINT);
    }
  });
  // The refused insert left no partial row.
  EXPECT_EQ(query_rows("SELECT COUNT(*) FROM sync_log", {})[0][0], 0);
}

TEST_F(SyncLog, TableColumnsInDeclaredOrder) {
  run_with_database([&](const DbGuard& c) {
    EXPECT_EQ(table_columns(c, "sync_log"), (Strings{"id", "kind", "path", "peer_machine",
                                                     "report_json", "created_at", "space_id"}));
    EXPECT_EQ(table_columns(c, "no_such_table"), Strings{});

    // A column added afterwards is listed last, so the lookup reads the live schema.
    execute_plain(c, "ALTER TABLE sync_log ADD COLUMN extra TEXT");
    EXPECT_EQ(table_columns(c, "sync_log").back(), "extra");

    try {
      // A name carrying SQL after a semicolon must throw a Database error rather than run.
      table_columns(c, "sync_log; DROP TABLE x");
      ADD_FAILURE() << "a malformed name was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Database);
    }
  });
}

}  // namespace
}  // namespace orvu::db
