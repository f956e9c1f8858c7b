/*
 * Checks the table list that drives sync against the prepared database: lookup by name, the export
 * order and flags of each entry, and that every column and SQL condition an entry names runs.
 * SyncScopes then fills three organizations with nodes and links and runs the scope and removal
 * conditions directly, with the space id as the only bound parameter. The list is a global, so
 * these tests read it and never change it.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

// Lookup is exact and case-sensitive: a near name, padding, an empty string or a table outside the
// list all return null.
TEST(SyncedTableSpec, FindsOnlyTheExactName) {
  const SyncTable* nodes = synced_table_spec("kb_nodes");
  ASSERT_NE(nodes, nullptr);
  // kb_nodes sits at index 7, the eighth entry of the export order checked below.
  EXPECT_EQ(nodes, &SYNC_TABLES[7]);
  for (const char* miss : {"kb_node", "KB_NODES", "", "kb_nodes ", "sync_log"}) {
    EXPECT_EQ(synced_table_spec(miss), nullptr) << miss;
  }
  // Each entry is found through its own name as that very entry, which also shows no two entries
  // share a name.
  for (const auto& table : SYNC_TABLES) EXPECT_EQ(synced_table_spec(table.name), &table);
}

// The order is the export order and the flags steer triggers, codec and import.
TEST(SyncTables, OrderAndFlags) {
  struct Expected {
    const char* name;
    bool upsert, chat, keeps_trash;
  };
  const std::vector<Expected> expected = {
      {"equipment_registry", true, false, false},
      {"spine_slots", true, false, false},
      {"spine_ops_log", true, false, false},
      {"knowledge_indexes", true, false, false},
      {"system_indexes", true, false, false},
      {"ontology_nodes", true, false, false},
      {"kb_documents", true, false, true},
      {"kb_nodes", true, false, true},
      {"kb_links", true, false, true},
      {"kb_embeddings", true, false, false},
      {"kb_reviews", true, false, false},
      {"inferred_files", true, false, false},
      {"pending_kb_links", true, false, false},
      {"teaching_events", true, false, false},
      {"investigations", true, false, true},
      {"investigation_links", false, false, true},
      {"chat_sessions", true, true, false},
      {"chat_messages", true, true, false},
      {"chat_attachments", true, true, false},
      {"chat_session_summaries", true, true, false},
      {"workflow_profiles", true, false, false},
  };
  // Twenty-one tables; the loop compares each position, so reordering the list breaks this test.
  ASSERT_EQ(SYNC_TABLES.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SyncTable& t = SYNC_TABLES[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name, expected[i].name);
    EXPECT_EQ(t.upsert, expected[i].upsert);
    EXPECT_EQ(t.chat, expected[i].chat);
    EXPECT_EQ(t.keeps_trash, expected[i].keeps_trash);
    // The knowledge tables go with remove_scope, the case and chat tables with case_remove_scope.
    EXPECT_EQ(t.remove_scope.has_value(), i < 14);
    EXPECT_EQ(t.case_remove_scope.has_value(), i >= 14);
    EXPECT_FALSE(t.key_columns.empty());
  }
  // investigation_links is the only entry that is not upserted; it has no timestamp column, and
  // its key is the four columns joined in this order.
  const SyncTable* links = synced_table_spec("investigation_links");
  EXPECT_FALSE(links->ts_column.has_value());
  EXPECT_EQ(
      std::vector<std::string_view>(links->key_columns.begin(), links->key_columns.end()),
      (std::vector<std::string_view>{"investigation_id", "entity_type", "entity_id", "link_role"}));
  EXPECT_EQ(synced_table_spec("chat_session_summaries")->key_columns[0], "session_id");
}

// Every column the table names exists in the prepared database, and every condition is valid SQL
// over it: a typo would only show when a sync first ran.
TEST(SyncTables, ColumnsAndConditionsMatchThePreparedDatabase) {
  test::TempAppData app;
  db::run_with_database([](const db::DbGuard& c) {
    for (const auto& t : SYNC_TABLES) {
      SCOPED_TRACE(t.name);
      const auto columns = db::table_columns(c, t.name);
      ASSERT_FALSE(columns.empty());
      auto has = [&](std::string_view name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
      };
      if (t.ts_column) {
        EXPECT_TRUE(has(*t.ts_column)) << *t.ts_column;
      }
      for (auto name : t.key_columns) EXPECT_TRUE(has(name)) << name;
      for (auto name : t.natural_key) EXPECT_TRUE(has(name)) << name;
      for (auto name : t.local_columns) EXPECT_TRUE(has(name)) << name;

      // "s" is bound as the space id, so the scope text must take exactly one parameter and be
      // valid SQL over the table.
      db::query_rows(c, fmt::format("SELECT * FROM {} WHERE {}", t.name, t.scope), {"s"});
      // The deletes run inside a savepoint and are rolled back and released, so later tables in
      // the loop still see their rows.
      db::execute_plain(c, "SAVEPOINT probe");
      if (t.remove_scope) {
        db::run_statement(c, fmt::format("DELETE FROM {} WHERE {}", t.name, *t.remove_scope),
                          {"s"});
      } else {
        db::run_statement(
            c, fmt::format("DELETE FROM {} WHERE ({}){}", t.name, *t.case_remove_scope, ""), {"s"});
      }
      db::execute_plain(c, "ROLLBACK TO probe");
      db::execute_plain(c, "RELEASE probe");
    }
  });
}

// Three organizations: two teams and one personal space. n-personal has no organization, and
// l-cross joins a node of team-a to one of team-b.
class SyncScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    test::sql_run(
        "INSERT INTO organizations (id, name, slug, kind, settings) VALUES "
        "('team-a', 'A', 'a', 'team', '{}'), ('team-b', 'B', 'b', 'team', '{}'), "
        "('me', 'Me', 'me', 'personal', '{}')");
    test::sql_run(
        "INSERT INTO kb_nodes (id, org_id, title, content, node_type) VALUES "
        "('n-personal', NULL, 't', 'c', 'fact'), ('n-a', 'team-a', 't', 'c', 'fact'), "
        "('n-b', 'team-b', 't', 'c', 'fact')");
    test::sql_run(
        "INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES "
        "('l-cross', 'n-a', 'n-b', 'related'), ('l-a', 'n-a', 'n-a', 'self')");
  }
  test::TempAppData app_;
};

// Runs sql with space as its one bound parameter and collects the first column of each row, in
// query order.
json ids(const std::string& sql, const std::string& space) {
  json out = json::array();
  for (const auto& row : db::query_rows(sql, {space})) out.push_back(json(row[0]));
  return out;
}

// Nodes without an organization belong only to a space that is not a team, so the personal id and
// an unknown id both pick n-personal.
TEST_F(SyncScopes, NullSpaceNodeIsPersonalOnly) {
  const SyncTable& nodes = *synced_table_spec("kb_nodes");
  const std::string sql = fmt::format("SELECT id FROM kb_nodes WHERE {} ORDER BY id", nodes.scope);
  EXPECT_EQ(ids(sql, "me"), json({"n-personal"}));
  EXPECT_EQ(ids(sql, "team-a"), json({"n-a"}));
  // A space id that names no organization is not a team either.
  EXPECT_EQ(ids(sql, "unknown"), json({"n-personal"}));
}

// The scope wants both ends of a link in the space, so l-cross is exported by neither team. The
// removal condition takes a link with either end in the space, so l-cross is removed with team-a
// and also with team-b.
TEST_F(SyncScopes, LinkAcrossSpacesIsExportedByNeitherAndRemovedWithEither) {
  const SyncTable& links = *synced_table_spec("kb_links");
  const std::string select =
      fmt::format("SELECT id FROM kb_links WHERE {} ORDER BY id", links.scope);
  EXPECT_EQ(ids(select, "team-a"), json({"l-a"}));
  EXPECT_EQ(ids(select, "team-b"), json::array());

  const std::string in_removal =
      fmt::format("SELECT id FROM kb_links WHERE {} ORDER BY id", *links.remove_scope);
  EXPECT_EQ(ids(in_removal, "team-a"), json({"l-a", "l-cross"}));
  EXPECT_EQ(ids(in_removal, "team-b"), json({"l-cross"}));
}

}  // namespace
}  // namespace orvu::syncfmt
