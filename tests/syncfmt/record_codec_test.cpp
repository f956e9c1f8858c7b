// The record codec on a real database: rows out to record files and back in with their storage
// classes, and the row-level operations of the import and the trash restore.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;

// Tests the record codec against a real database, using two scratch tables, codec_a and codec_b,
// that hold one column of each storage class and are created for each test in SetUp. scratch_table
// describes them as upserted synced tables, keyed by id, timed by updated_at and scoped by org_id,
// and db() runs a callable with a guarded database handle. The tests move a row out to a record
// file and back into the other table, then check the upsert conflict clauses, the scope tests,
// tombstone coverage, the search for synced references and the rebinding of chats when a case is
// restored.
constexpr std::string_view ID_KEY[] = {"id"};

// A synced table of the test's own, so that every storage class can sit in one row.
SyncTable scratch_table(std::string_view name) {
  SyncTable t;
  t.name = name;
  t.ts_column = "updated_at";
  t.key_columns = ID_KEY;
  // The scope is an SQL condition whose ?1 is bound to the space id passed in, "o" in the tests
  // below.
  t.scope = "org_id = ?1";
  // Upsert tables get a conflict clause; investigation_links, checked below, has none.
  t.upsert = true;
  return t;
}

class RecordCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    // Column n has no declared type, so it keeps whatever storage class it is given.
    for (const char* name : {"codec_a", "codec_b"})
      test::sql_run(std::string("CREATE TABLE ") + name +
                    " (id TEXT PRIMARY KEY, org_id TEXT, updated_at TEXT, i INTEGER, r REAL, "
                    "t TEXT, b BLOB, e BLOB, n)");
  }
  template <class F>
  auto db(F&& f) {
    return db::run_with_database(std::forward<F>(f));
  }
  test::TempAppData app_;
  SyncTable a_ = scratch_table("codec_a");
  SyncTable b_ = scratch_table("codec_b");
};

TEST_F(RecordCodec, StorageClassesSurviveTheRecordFile) {
  test::sql_run(
      "INSERT INTO codec_a VALUES ('r1', 'o', '2026-01-01T00:00:00.000Z', -7, 2.0, "
      "CAST(x'61ff62' AS TEXT), x'00ff10', x'', NULL)");
  // Columns are given by name to the upsert; only these are written.
  const std::vector<std::string> columns = {"b",      "e", "i", "id",        "n",
                                            "org_id", "r", "t", "updated_at"};
  db([&](const db::DbGuard& g) {
    const auto row = load_synced_record(g, a_, json{{"id", "r1"}});
    ASSERT_TRUE(row);
    // Blobs travel as an object with a "$b64" key holding the base64 of the bytes.
    EXPECT_EQ(row->at("b"), json({{"$b64", "AP8Q"}}));
    // An empty blob keeps its own encoding with empty base64, so it comes back as a blob.
    EXPECT_EQ(row->at("e"), json({{"$b64", ""}}));
    EXPECT_EQ(row->at("t"),
              "a\xEF\xBF\xBD"
              "b");
    // Record fields: table, id, ts taken from updated_at, machine "m", row.
    Record r{"codec_a", "r1", json_str_field(*row, "updated_at"), "m", *row};
    const Record back = read_record_file(write_record_file(r));
    // The upsert returns the number of rows changed.
    EXPECT_EQ(upsert_record(g, b_, back.row, columns), 1u);
  });
  // The integral REAL 2.0 comes back as real, and the empty blob as a zero-length blob.
  EXPECT_EQ(test::sql_rows("SELECT typeof(i), typeof(r), typeof(t), typeof(b), typeof(e), "
                           "typeof(n), hex(b), length(e), r FROM codec_b"),
            json::parse(R"([["integer","real","text","blob","blob","null","00FF10",0,2.0]])"));
}

TEST_F(RecordCodec, UpsertConflictClauses) {
  test::sql_run("INSERT INTO codec_a (id, t) VALUES ('k', 'old')");
  db([&](const db::DbGuard& g) {
    const std::vector<std::string> only_key = {"id"};
    // Only the key is given, so the conflict does nothing and 0 rows change.
    EXPECT_EQ(upsert_record(g, a_, json{{"id", "k"}}, only_key), 0u);  // DO NOTHING
    const std::vector<std::string> both = {"id", "t"};
    // With a non-key column, the conflict updates the row: 1.
    EXPECT_EQ(upsert_record(g, a_, json{{"id", "k"}, {"t", "new"}}, both), 1u);
    // A column that is not a plain identifier never reaches the SQL text.
    const std::vector<std::string> hostile = {"id", "t) VALUES (1,2); --"};
    EXPECT_THROW(upsert_record(g, a_, json{{"id", "k"}}, hostile), AppError);
  });
  EXPECT_EQ(test::sql_rows("SELECT t FROM codec_a"), json::parse(R"([["new"]])"));

  // investigation_links has no conflict clause: an existing key fails with the constraint.
  test::sql_run("INSERT INTO organizations (id, name, slug) VALUES ('o', 'O', 'o')");
  // The parent rows satisfy the foreign keys of the link row.
  test::sql_run("INSERT INTO users (id, org_id, name, email) VALUES ('u', 'o', 'U', 'u@x')");
  test::sql_run(
      "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('c1', 'o', 'Case', 'u')");
  const SyncTable& links = *synced_table_spec("investigation_links");
  const json link{{"investigation_id", "c1"},
                  {"entity_type", "node"},
                  {"entity_id", "n"},
                  {"link_role", "evidence"}};
  const std::vector<std::string> cols = {"entity_id", "entity_type", "investigation_id",
                                         "link_role"};
  db([&](const db::DbGuard& g) {
    // The first insert succeeds; the second meets the existing key.
    EXPECT_EQ(upsert_record(g, links, link, cols), 1u);
    try {
      upsert_record(g, links, link, cols);
      ADD_FAILURE() << "no constraint error";
    } catch (const AppError& e) {
      // The constraint failure surfaces as a Database error whose message names UNIQUE.
      EXPECT_EQ(e.kind(), AppError::Kind::Database);
      EXPECT_NE(e.display().find("UNIQUE"), std::string::npos) << e.display();
    }
  });
}

TEST_F(RecordCodec, ScopeTests) {
  db([&](const db::DbGuard& g) {
    const std::set<std::string, std::less<>> local = {"id", "org_id", "t", "updated_at"};
    // The scope is tested on the row's own values for columns that exist locally; org_id "o"
    // matches the bound "o".
    EXPECT_TRUE(row_in_scope(g, a_, json{{"id", "x"}, {"org_id", "o"}}, local, "o"));
    EXPECT_FALSE(row_in_scope(g, a_, json{{"id", "x"}, {"org_id", "p"}}, local, "o"));
    // A row with no org_id value is out of scope.
    EXPECT_FALSE(row_in_scope(g, a_, json{{"id", "x"}}, local, "o"));
    // No local column named in the scope: false without a statement (the table need not exist).
    SyncTable ghost = scratch_table("no_such_table");
    EXPECT_FALSE(row_in_scope(g, ghost, json{{"org_id", "o"}}, {"t"}, "o"));
  });
  test::sql_run("INSERT INTO codec_a (id, org_id) VALUES ('in', 'o'), ('out', 'p'), ('nul', NULL)");
  db([&](const db::DbGuard& g) {
    auto check = [&](const char* id, bool inside) {
      const ColumnValue key[] = {std::string(id)};
      // inside=true asks whether the keyed row exists and is in scope; inside=false asks whether
      // it exists and is not in scope.
      return key_row_in_scope(g, a_, "o", key, inside);
    };
    EXPECT_TRUE(check("in", true));
    EXPECT_FALSE(check("in", false));
    EXPECT_TRUE(check("out", false));
    EXPECT_TRUE(check("nul", false));  // a NULL scope counts as outside
    // A missing row gives false whichever side is asked.
    EXPECT_FALSE(check("missing", false));
    EXPECT_FALSE(check("missing", true));
  });
}

TEST_F(RecordCodec, TombstoneCoversRow) {
  test::TempDir folder;
  FolderTarget target(folder.path());
  // The id holds a bar, and the row time has milliseconds.
  test::sql_run("INSERT INTO codec_a (id, updated_at) VALUES ('a|b', '2026-01-01T00:00:00.500Z')");
  auto tomb = [&](const char* deleted_at, const char* id = "a|b") {
    // The file path always comes from "a|b", while the id written inside the file may differ.
    target.write_file(tombstone_path("codec_a", "a|b"),
                      write_tombstone_file({"codec_a", id, deleted_at, std::nullopt}));
  };
  auto covers = [&](const SyncTable& t) {
    return db(
        [&](const db::DbGuard& g) { return tombstone_covers_row(g, folder.path(), t, "a|b"); });
  };
  EXPECT_FALSE(covers(a_));  // no file
  tomb("2026-01-01T00:00:00.500Z");
  EXPECT_TRUE(covers(a_));  // equal times: the deletion wins
  tomb("2026-01-01T00:00:00.499Z");
  // A deletion 1 ms older than the row loses to the row.
  EXPECT_FALSE(covers(a_));
  tomb("2027-01-01T00:00:00.000Z", "a_b");  // the file's own id must match byte for byte
  EXPECT_FALSE(covers(a_));
  // An unparsable tombstone covers nothing and does not throw.
  target.write_file(tombstone_path("codec_a", "a|b"), "{not json");
  EXPECT_FALSE(covers(a_));
  SyncTable untimed = a_;
  untimed.ts_column.reset();
  tomb("1970-01-01T00:00:00.000Z");
  // Without a time column, any matching tombstone covers the row, whatever its time.
  EXPECT_TRUE(covers(untimed));
}

TEST_F(RecordCodec, SyncedReferencesAndCaseChats) {
  test::sql_run(
      "CREATE TABLE codec_refs (id TEXT, node TEXT REFERENCES kb_nodes, other TEXT REFERENCES "
      "codec_a(id), doc TEXT REFERENCES kb_documents(id))");
  db([&](const db::DbGuard& g) {
    // Only references to synced tables are listed, each with the local column and the target
    // column; codec_a is not listed, and REFERENCES kb_nodes without a column gives "id".
    EXPECT_EQ(
        synced_references(g, "codec_refs"),
        (std::vector<SyncedReference>{{"kb_documents", "doc", "id"}, {"kb_nodes", "node", "id"}}));
    // Only a column named exactly parent_id counts.
    EXPECT_TRUE(find_parent_id_column(std::vector<std::string>{"a", "parent_id"}));
    EXPECT_FALSE(find_parent_id_column(std::vector<std::string>{"parent_ids"}));
  });
  test::sql_run("INSERT INTO deleted_case_chats (case_id, chat_id) VALUES ('gone', 'chat')");
  // For a case that is not in investigations, the deleted_case_chats entry stays.
  db([&](const db::DbGuard& g) { restore_case_chats(g, "gone"); });
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM deleted_case_chats"), json::parse("[[1]]"));

  // A case that is back binds its chats again, except one another case took meanwhile.
  test::sql_run("INSERT INTO organizations (id, name, slug) VALUES ('o', 'O', 'o')");
  test::sql_run("INSERT INTO users (id, org_id, name, email) VALUES ('u', 'o', 'U', 'u@x')");
  test::sql_run(
      "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('case', 'o', "
      "'C', 'u'), ('other', 'o', 'D', 'u')");
  test::sql_run(
      "INSERT INTO chat_sessions (id, user_id, org_id, investigation_id, updated_at) "
      "VALUES ('free', 'u', 'o', NULL, 'old'), ('taken', 'u', 'o', 'other', 'old')");
  test::sql_run(
      "INSERT INTO deleted_case_chats (case_id, chat_id) VALUES ('case', 'free'), "
      "('case', 'taken')");
  // free is bound to the case again and its updated_at changes; taken stays with other; all the
  // case's entries are removed.
  db([&](const db::DbGuard& g) { restore_case_chats(g, "case"); });
  EXPECT_EQ(test::sql_rows("SELECT id, investigation_id, updated_at != 'old' FROM chat_sessions "
                           "ORDER BY id"),
            json::parse(R"([["free","case",1],["taken","other",0]])"));
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM deleted_case_chats WHERE case_id = 'case'"),
            json::parse("[[0]]"));
}

}  // namespace
}  // namespace orvu::syncfmt
