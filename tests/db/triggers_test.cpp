/*
 * Checks the triggers that record deletions from synced tables. Each table in SYNC_TABLES gets a
 * sync_tomb_ trigger that writes one sync_tombstones row, keyed by table_name and record_id, with
 * its key values joined by "|". Tables marked keeps_trash also get keep_deleted_ triggers that
 * copy the whole row as JSON into deleted_records, and deleting an investigation records its chat
 * ids in deleted_case_chats. full_row builds an insert that fills every column with predictable
 * values, insert_unchecked runs it without parent rows, and key_condition selects that row again
 * for the DELETE. Other tests rerun app_.prepare() and ensure_tombstone_triggers() to see what is
 * kept, rebuilt or refused.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "db/triggers.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::db {
namespace {

using db::SYNC_TABLES;
using db::SyncTable;
using nlohmann::json;

// A row with every column filled: key columns k0, k1, ..., org_id 'space-1', the rest by type.
// Blobs are left out of row_json by the trash trigger, so the caller chooses whether to have them.
struct FullRow {
  // INSERT naming every column in table_info order, with literal values.
  std::string insert_sql;
  json expected_json = json::object();  // what row_json should hold
  // Key values joined by "|": two key columns with prefix "k" give "k0|k1", the form tombstone and
  // trash rows must carry.
  std::string record_id;
};

// Values depend on the column: a key column gets the prefix plus its index in key_columns, so the
// second key is "k1" wherever it sits. Other columns get a number from their table position i. INT
// types get i+1, REAL gets i.5 and text gets 'v'+i, so for i=4 these are 5, 4.5 and 'v4'. Distinct
// values per column make a swapped column in row_json show up.
FullRow full_row(const DbGuard& c, const SyncTable& table, const std::string& key_prefix = "k") {
  // Column type and CHECK-constrained values the schema admits.
  static const std::map<std::string, std::string> checked = {{"scope_level", "overview"},
                                                             {"scope", "org"}};
  auto info = query_rows(c, fmt::format("PRAGMA table_info({})", table.name), {});
  FullRow row;
  std::vector<std::string> names, values;
  for (std::size_t key = 0; key < table.key_columns.size(); ++key) {
    if (key) row.record_id += "|";
    row.record_id += key_prefix + std::to_string(key);
  }
  for (std::size_t i = 0; i < info.size(); ++i) {
    const std::string name = info[i][1].get<std::string>();
    const std::string type = info[i][2].get<std::string>();
    names.push_back(name);
    // The key's place in key_columns, not the column's place in the table, picks its value so it
    // matches record_id and key_condition.
    auto key = std::find(table.key_columns.begin(), table.key_columns.end(), name);
    if (key != table.key_columns.end()) {
      std::string v = key_prefix + std::to_string(key - table.key_columns.begin());
      values.push_back("'" + v + "'");
      row.expected_json[name] = v;
    } else if (name == "org_id") {
      values.push_back("'space-1'");
      row.expected_json[name] = "space-1";
    } else if (checked.count(name)) {
      values.push_back("'" + checked.at(name) + "'");
      row.expected_json[name] = checked.at(name);
    } else if (type == "BLOB") {
      values.push_back("X'0102'");
      // The trash trigger is expected to store blob columns as JSON null, so the inserted bytes
      // never appear in expected_json.
      row.expected_json[name] = nullptr;
    } else if (type.find("INT") != std::string::npos) {
      values.push_back(std::to_string(i + 1));
      row.expected_json[name] = static_cast<int>(i + 1);
    } else if (type == "REAL") {
      values.push_back(std::to_string(i) + ".5");
      row.expected_json[name] = static_cast<double>(i) + 0.5;
    } else {
      values.push_back(fmt::format("'v{}'", i));
      row.expected_json[name] = fmt::format("v{}", i);
    }
  }
  row.insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name,
                               fmt::join(names, ", "), fmt::join(values, ", "));
  return row;
}

// Parents are not made: foreign keys are off for the insert only.
void insert_unchecked(const DbGuard& c, const std::string& sql) {
  // Foreign keys are switched back on whether the insert succeeds or throws, so later statements
  // on the connection check them again.
  execute_plain(c, "PRAGMA foreign_keys=OFF");
  try {
    execute_plain(c, sql);
  } catch (...) {
    execute_plain(c, "PRAGMA foreign_keys=ON");
    throw;
  }
  execute_plain(c, "PRAGMA foreign_keys=ON");
}

// Rebuilds the keys full_row used with the same prefix: keys (a, b) give "a = 'k0' AND b = 'k1'".
std::string key_condition(const SyncTable& table, const std::string& key_prefix = "k") {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < table.key_columns.size(); ++i) {
    terms.push_back(fmt::format("{} = '{}{}'", table.key_columns[i], key_prefix, i));
  }
  return fmt::format("{}", fmt::join(terms, " AND "));
}

// Minimal kb_nodes row; the org argument defaults to JSON null.
void sql_run_node(const std::string& id, json org = nullptr) {
  test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, title, content, node_type) VALUES (?1, ?2, 't', 'c', "
      "'fact')",
      {id, std::move(org)});
}

class Triggers : public ::testing::Test {
 protected:
  test::TempAppData app_;
};

TEST_F(Triggers, EverySyncedTableLeavesATombstone) {
  const std::regex utc_ms(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  run_with_database([&](const DbGuard& c) {
    for (const auto& table : SYNC_TABLES) {
      SCOPED_TRACE(table.name);
      FullRow row = full_row(c, table);
      insert_unchecked(c, row.insert_sql);
      // The DELETE must remove exactly the one inserted row for the trigger to fire once.
      EXPECT_EQ(
          run_statement(c, fmt::format("DELETE FROM {} WHERE {}", table.name, key_condition(table)),
                        {}),
          1u);
      auto tomb = query_rows(c,
                             "SELECT record_id, carried, space_id, machine_id, deleted_at FROM "
                             "sync_tombstones WHERE table_name = ?1",
                             {std::string(table.name)});
      ASSERT_EQ(tomb.size(), 1u);
      EXPECT_EQ(tomb[0][0], row.record_id);
      // A fresh tombstone is not yet carried and has no space or machine.
      EXPECT_EQ(tomb[0][1], 0);
      EXPECT_TRUE(tomb[0][2].is_null());
      EXPECT_TRUE(tomb[0][3].is_null());
      EXPECT_TRUE(std::regex_match(tomb[0][4].get<std::string>(), utc_ms)) << tomb[0][4];
    }
  });
  // One tombstone per table in total shows that no trigger wrote under another table's name.
  EXPECT_EQ(query_rows("SELECT COUNT(*) FROM sync_tombstones", {})[0][0], SYNC_TABLES.size());
}

// The first tombstone is marked carried with an old time; deleting the recreated row must replace
// it with carried 0, no space and a new deleted_at. The comparison with '2001' works because ISO
// text sorts by time.
TEST_F(Triggers, ASecondDeletionReplacesTheTombstone) {
  sql_run_node("n1");
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n1'");
  test::sql_run(
      "UPDATE sync_tombstones SET carried = 1, space_id = 'team', deleted_at = "
      "'2000-01-01T00:00:00.000Z' WHERE record_id = 'n1'");
  sql_run_node("n1");
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n1'");
  auto rows = test::sql_rows(
      "SELECT carried, space_id, deleted_at > '2001' FROM sync_tombstones WHERE table_name = "
      "'kb_nodes' AND record_id = 'n1'");
  EXPECT_EQ(rows, json::parse(R"([[0, null, 1]])"));
}

// The trigger's NOT NULL failure aborts the whole DELETE, so the row stays and no trash row is
// written either.
TEST_F(Triggers, DeletingARowWithANullKeyFailsAsAWhole) {
  test::sql_run(
      "INSERT INTO kb_nodes (id, title, content, node_type) VALUES (NULL, 't', 'c', 'fact')");
  auto reply = test::call("db_execute", {{"args",
                                          {{"sql", "DELETE FROM kb_nodes WHERE id IS NULL"},
                                           {"params", json::array()},
                                           {"method", "run"}}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.value.dump().find("NOT NULL"), std::string::npos) << reply.value;
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM kb_nodes WHERE id IS NULL"), json({{1}}));
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM deleted_records"), json({{0}}));
}

TEST_F(Triggers, ExistingTombstoneTriggerKeepsItsBodyAndMissingOnesComeBack) {
  const std::string custom =
      "CREATE TRIGGER sync_tomb_kb_nodes AFTER DELETE ON kb_nodes BEGIN\n"
      "  INSERT OR REPLACE INTO sync_tombstones(table_name, record_id) VALUES ('kb_nodes', "
      "'custom:' || old.id);\nEND";
  test::sql_run("DROP TRIGGER sync_tomb_kb_nodes");
  test::sql_run(custom);
  // Startup runs with the custom trigger in place; the check below shows its body was not
  // replaced.
  app_.prepare();
  // The schema text declares the same triggers, so the step alone shows what it adds.
  test::sql_run("DROP TRIGGER sync_tomb_kb_links");
  ensure_tombstone_triggers();

  auto sql_of = [](const char* name) {
    return test::sql_rows("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                          {name});
  };
  EXPECT_EQ(sql_of("sync_tomb_kb_nodes"), json({{custom}}));
  // sqlite_master keeps the text without IF NOT EXISTS and the final semicolon.
  std::string made = tombstone_trigger_sql(*syncfmt::synced_table_spec("kb_links"));
  // 14 is the length of "IF NOT EXISTS " including its trailing blank.
  made.erase(made.find("IF NOT EXISTS "), 14);
  made.pop_back();
  EXPECT_EQ(sql_of("sync_tomb_kb_links"), json({{made}}));
}

// ensure_tombstone_triggers works through the tables in order and throws at the first missing one,
// naming it in detail().
TEST_F(Triggers, AMissingSyncedTableStopsTheStep) {
  test::sql_run("DROP TRIGGER sync_tomb_workflow_profiles");
  test::sql_run("DROP TABLE teaching_events");
  try {
    ensure_tombstone_triggers();
    FAIL() << "the step went on without teaching_events";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Database);
    EXPECT_NE(e.detail().find("teaching_events"), std::string::npos) << e.detail();
  }
  // Tables after the missing one in the list get no trigger.
  EXPECT_EQ(test::sql_rows("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                           "'sync_tomb_workflow_profiles'"),
            json({{0}}));
}

// Each keeps_trash table's deleted row must land in deleted_records with its key, its org_id when
// it has one, no machine and every column as JSON.
TEST_F(Triggers, EveryRestorableTableKeepsItsFullRowInTheTrash) {
  int restorable = 0;
  run_with_database([&](const DbGuard& c) {
    for (const auto& table : SYNC_TABLES) {
      if (!table.keeps_trash) continue;
      ++restorable;
      SCOPED_TRACE(table.name);
      FullRow row = full_row(c, table);
      insert_unchecked(c, row.insert_sql);
      run_statement(c, fmt::format("DELETE FROM {} WHERE {}", table.name, key_condition(table)),
                    {});
      auto trash = query_rows(c,
                              "SELECT record_id, org_id, machine_id, row_json FROM "
                              "deleted_records WHERE table_name = ?1",
                              {std::string(table.name)});
      ASSERT_EQ(trash.size(), 1u);
      EXPECT_EQ(trash[0][0], row.record_id);
      // kb_links and investigation_links have no space of their own.
      const bool has_space = row.expected_json.contains("org_id");
      EXPECT_EQ(trash[0][1], has_space ? json("space-1") : json(nullptr));
      EXPECT_TRUE(trash[0][2].is_null());
      // Parsed JSON is compared so key order and number spelling in row_json do not matter.
      EXPECT_EQ(json::parse(trash[0][3].get<std::string>()), row.expected_json);
    }
  });
  // Exactly five synced tables keep trash.
  EXPECT_EQ(restorable, 5);
}

// The NULL org_id stays NULL in the trash row.
TEST_F(Triggers, TrashKeepsABlobAsNullAndEmptiesANullKeyPlace) {
  test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, title, content, node_type) VALUES ('n-blob', NULL, "
      "'t', X'00ff', 'fact')");
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n-blob'");
  // json_extract gives SQL NULL both for a JSON null and for a missing key; json_type returning
  // 'null' shows the content key is present with a null value.
  auto rows = test::sql_rows(
      "SELECT record_id, org_id, json_extract(row_json, '$.content'), "
      "json_type(row_json, '$.content') FROM deleted_records");
  EXPECT_EQ(rows, json::parse(R"([["n-blob", null, null, "null"]])"));
}

// Only chats bound to the deleted case are listed in deleted_case_chats; chat-other is neither
// listed nor changed.
TEST_F(Triggers, DeletingACaseKeepsItsChatsIds) {
  test::sql_run(
      "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('case-1', 'org-1', "
      "'Leak', 'user-1')");
  for (const char* chat : {"chat-1", "chat-2"}) {
    test::sql_run(
        "INSERT INTO chat_sessions (id, org_id, user_id, investigation_id) VALUES (?1, 'org-1', "
        "'user-1', 'case-1')",
        {chat});
  }
  test::sql_run(
      "INSERT INTO chat_sessions (id, org_id, user_id) VALUES ('chat-other', 'org-1', 'user-1')");
  test::sql_run("DELETE FROM investigations WHERE id = 'case-1'");

  EXPECT_EQ(test::sql_rows("SELECT case_id, chat_id FROM deleted_case_chats ORDER BY chat_id"),
            json::parse(R"([["case-1", "chat-1"], ["case-1", "chat-2"]])"));
  EXPECT_EQ(test::sql_rows("SELECT table_name, record_id, org_id FROM deleted_records"),
            json::parse(R"([["investigations", "case-1", "org-1"]])"));
  // The chats stay, unbound.
  EXPECT_EQ(test::sql_rows("SELECT id, investigation_id FROM chat_sessions ORDER BY id"),
            json::parse(R"([["chat-1", null], ["chat-2", null], ["chat-other", null]])"));
}

// The column is added before prepare() runs, and the trash trigger rebuilt then includes it in
// row_json.
TEST_F(Triggers, AColumnAddedBeforeAStartIsInTheTrashFromThatStartOn) {
  test::sql_run("ALTER TABLE kb_links ADD COLUMN reviewer_note TEXT");
  app_.prepare();
  sql_run_node("a");
  // The link points from node 'a' to itself, so it has a real parent while foreign keys stay on.
  test::sql_run(
      "INSERT INTO kb_links (id, source_node_id, target_node_id, link_type, reviewer_note) "
      "VALUES ('l1', 'a', 'a', 'self', 'checked')");
  test::sql_run("DELETE FROM kb_links WHERE id = 'l1'");
  EXPECT_EQ(test::sql_rows("SELECT json_extract(row_json, '$.reviewer_note') FROM "
                           "deleted_records WHERE table_name = 'kb_links'"),
            json({{"checked"}}));
}

// json_object takes at most a bounded number of arguments: rows wider than 40 columns go on in
// json_set groups. A table of 90 columns walks all three groups.
TEST(TrashTriggerText, WideTableKeepsEveryColumn) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // The guard is pointed at a private in-memory database so the helpers run there, and it is
  // detached again after the query.
  DbGuard c = db_lock();
  c.store(raw);
  std::vector<std::string> columns = {"id", "org_id"};
  // 88 numbered columns plus id and org_id make 90, more than one json_object call takes.
  for (int i = 2; i < 90; ++i) columns.push_back(fmt::format("c{}", i));
  static constexpr std::string_view KEY[] = {"id"};
  const SyncTable wide{.name = "wide", .key_columns = KEY, .scope = "1"};
  execute_plain(c,
                "CREATE TABLE deleted_records (id INTEGER PRIMARY KEY AUTOINCREMENT, table_name "
                "TEXT NOT NULL, record_id TEXT NOT NULL, org_id TEXT, row_json TEXT NOT NULL)");
  execute_plain(c, fmt::format("CREATE TABLE wide ({})", fmt::join(columns, ", ")));
  // The trigger text is built from the given column list rather than read from the table.
  ASSERT_NO_THROW(run_sql_batch(c, keep_deleted_trigger_sql(wide, columns)));
  std::vector<std::string> values = {"'w1'", "'sp'"};
  json expected = {{"id", "w1"}, {"org_id", "sp"}};
  for (int i = 2; i < 90; ++i) {
    values.push_back(std::to_string(i));
    expected[fmt::format("c{}", i)] = i;
  }
  execute_plain(c, fmt::format("INSERT INTO wide VALUES ({})", fmt::join(values, ", ")));
  execute_plain(c, "DELETE FROM wide");
  auto rows = query_rows(c, "SELECT record_id, org_id, row_json FROM deleted_records", {});
  c.store(nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "w1");
  EXPECT_EQ(rows[0][1], "sp");
  EXPECT_EQ(json::parse(rows[0][2].get<std::string>()), expected);
}

// Everything in sqlite_master: a table or index made again shows a new root page or rowid.
struct SchemaObject {
  std::int64_t rowid = 0, rootpage = 0;
  std::string sql;
  bool operator==(const SchemaObject&) const = default;
};

std::map<std::string, SchemaObject> schema_objects() {
  std::map<std::string, SchemaObject> out;
  for (const auto& row : query_rows(
           "SELECT name, rowid, coalesce(rootpage, 0), coalesce(sql, '') FROM sqlite_master", {})) {
    out[row[0].get<std::string>()] = {row[1].get<std::int64_t>(), row[2].get<std::int64_t>(),
                                      row[3].get<std::string>()};
  }
  return out;
}

std::map<std::string, std::int64_t> row_counts() {
  std::map<std::string, std::int64_t> out;
  // Virtual tables are skipped; names are quoted in the COUNT query.
  for (const auto& row :
       query_rows("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE "
                  "VIRTUAL%'",
                  {})) {
    const std::string name = row[0].get<std::string>();
    out[name] =
        query_rows(fmt::format("SELECT COUNT(*) FROM \"{}\"", name), {})[0][0].get<std::int64_t>();
  }
  return out;
}

// A second prepare() must leave row counts and every schema object unchanged, except that the
// trash triggers may be dropped and recreated with identical text.
TEST_F(Triggers, ASecondStartChangesNothingButTheTrashTriggers) {
  sql_run_node("kept", "org-1");
  const auto objects = schema_objects();
  const auto counts = row_counts();
  app_.prepare();
  const auto again = schema_objects();
  EXPECT_EQ(row_counts(), counts);
  ASSERT_EQ(again.size(), objects.size());
  int trash = 0;
  for (const auto& [name, before] : objects) {
    SCOPED_TRACE(name);
    ASSERT_EQ(again.count(name), 1u);
    // The trash triggers are dropped and made again from the same columns: the same text.
    if (name.rfind("keep_", 0) == 0) {
      ++trash;
      EXPECT_EQ(again.at(name).sql, before.sql);
    } else {
      EXPECT_EQ(again.at(name), before);
    }
  }
  EXPECT_EQ(trash, 6);  // five keep_deleted_ and keep_case_chats
}

}  // namespace
}  // namespace orvu::db
