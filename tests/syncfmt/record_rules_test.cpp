// The records stage's table rules and pruning, and the pending counts' scope rules.
#include <gtest/gtest.h>

#include <set>

#include "core/time_text.hpp"
#include "space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/pending_counts.hpp"
#include "syncfmt/record_files.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets a fresh app data folder holding the personal space from make_space, and exports
// into a repo folder under its temporary root.
class RecordRules : public ::testing::Test {
 protected:
  void SetUp() override { fixture::make_space(app_.app_dir()); }
  // make_space sets the registry context and some tests fix the clock; both are reset so that
  // neither carries into the next test.
  void TearDown() override {
    core::set_registry_context(std::nullopt);
    core::set_clock_for_testing(nullptr);
  }
  fs::path root() const { return app_.root() / "repo"; }
  // One full export of all three stages into a plain folder target, with the same context a git
  // sync uses.
  ExportReport run() {
    FolderTarget target(root());
    return fixture::run_export(target, fixture::git_sync_context(app_.app_dir(), root()));
  }
  // Reads the record file back from where record_path puts it under the repo root.
  Record record(const std::string& table, const std::string& id) {
    return read_record_file(test::read_file(root() / record_path(table, id)));
  }
  test::TempAppData app_;
};

TEST_F(RecordRules, DocumentsKeepTheirLocalColumns) {
  run();
  // Another computer's person in the stored file stays; only file_path or uploaded_by differing
  // is no change at all.
  Record stored = record("kb_documents", "d1");
  // uploaded_by is changed in the stored file only, not in the database.
  stored.row["uploaded_by"] = "their-user";
  fixture::put(root() / record_path("kb_documents", "d1"), write_record_file(stored));
  const std::string before = test::read_file(root() / record_path("kb_documents", "d1"));
  run();
  // The second export leaves the file byte for byte as it was.
  EXPECT_EQ(test::read_file(root() / record_path("kb_documents", "d1")), before);
  test::sql_run(
      "UPDATE kb_documents SET status = 'read', updated_at = '2026-05-01T00:00:00Z' "
      "WHERE id = 'd1'");
  // A real change in status rewrites the record, yet the stored uploaded_by stays, and file_path
  // holds the file name manual.pdf rather than the full local path kept in the database.
  run();
  const Record after = record("kb_documents", "d1");
  EXPECT_EQ(after.row.at("status"), "read");
  EXPECT_EQ(after.row.at("uploaded_by"), "their-user");
  EXPECT_EQ(after.row.at("file_path"), "manual.pdf");
}

TEST_F(RecordRules, KnowledgeIndexTwinUnderAnotherKeyStays) {
  test::sql_run(
      "INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, title, display_name, "
      "updated_at) VALUES ('k1', 'user-1', 'etch-1', 'main', 'T', 'D', ?1)",
      {fixture::T1});
  run();
  Record twin = record("knowledge_indexes", "k1");
  // The planted file differs from the database only in equipment_key.
  twin.row["equipment_key"] = "etch-one";  // the same index under another computer's key
  const std::string planted = write_record_file(twin);
  fixture::put(root() / record_path("knowledge_indexes", "k1"), planted);
  run();
  EXPECT_EQ(test::read_file(root() / record_path("knowledge_indexes", "k1")), planted);
  // Touching the content makes the record change for real, so the local key etch-1 is written over
  // the planted one.
  test::sql_run("UPDATE knowledge_indexes SET content_md = 'new'");
  run();
  EXPECT_EQ(record("knowledge_indexes", "k1").row.at("equipment_key"), "etch-1");
}

TEST_F(RecordRules, ChatOfACaseInAnotherSpace) {
  test::sql_run(
      "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('case-x', "
      "'org-1', 'Other', 'user-1')");
  // case-x belongs to org-1, which is not the exported space.
  test::sql_run("UPDATE chat_sessions SET investigation_id = 'case-x' WHERE id = 'c1'");
  run();
  const Record c1 = record("chat_sessions", "c1");
  // The case id leaves investigation_id, which is written as null, and is kept in space_case_id.
  EXPECT_EQ(c1.row.at("investigation_id"), nullptr);
  EXPECT_EQ(c1.row.at("space_case_id"), "case-x");
}

TEST_F(RecordRules, EmptyDocumentSlotsArePrunedAfterADay) {
  const std::int64_t now = *core::parse_time_ms("2026-06-02T00:00:00.000Z");
  // The fixed clock makes slot ages exact; TearDown removes it.
  core::set_clock_for_testing([now] { return now; });
  auto slot = [](const char* id, const char* parent, const char* created) {
    test::sql_run(
        "INSERT INTO spine_slots (id, org_id, equipment_key, parent_id, title, kind, origin, "
        "created_at) VALUES (?1, 'user-1', 'etch', ?2, ?1, 'k', 'document', ?3)",
        {id, parent ? json(parent) : json(nullptr), created});
  };
  // Ages against the clock: young is exactly 24 h old and kept, so a slot must be older than a
  // day; child is 26 h old; blank has no creation time and is pruned.
  slot("young", nullptr, "2026-06-01T00:00:00.000Z");   // 24 h: kept
  slot("parent", nullptr, "2026-05-01T00:00:00.000Z");  // empty once its child goes
  slot("child", "parent", "2026-05-31T22:00:00.000Z");  // 26 h
  slot("blank", nullptr, "");
  const ExportReport r = run();
  // Three slots go: blank, child, and parent once child is gone, leaving young alone.
  EXPECT_EQ(r.slots_pruned, 3u);
  EXPECT_EQ(test::sql_rows("SELECT id FROM spine_slots"), json::parse(R"([["young"]])"));
  const json ops = test::sql_rows("SELECT source, op FROM spine_ops_log ORDER BY rowid");
  ASSERT_EQ(ops.size(), 3u);
  std::set<std::string> removed;
  for (const auto& op : ops) {
    EXPECT_EQ(op[0], "sync-prune");
    removed.insert(op[1].get<std::string>());
  }
  EXPECT_EQ(removed, (std::set<std::string>{R"({"id":"blank","type":"remove"})",
                                            R"({"id":"child","type":"remove"})",
                                            R"({"id":"parent","type":"remove"})"}));
  // parent is logged last because it is pruned only in a later round, after its child.
  EXPECT_EQ(ops[2][1], R"({"id":"parent","type":"remove"})");  // the second round
}

TEST_F(RecordRules, PendingCountsFollowScopeAndIncludes) {
  // Each count runs under its own hold of the database and returns only the pending total.
  auto count = [&](std::string_view space, core::SyncInclude include) {
    return db::run_with_database([&](const db::DbGuard& db) {
      return space_pending_counts(db, space, app_.app_dir(), include).pending;
    });
  };
  // Personal: n1, n2 (no space), d1, d2, c1, a1, a2, one workspace file.
  EXPECT_EQ(count(fixture::ME, INCLUDE_ALL), 8u);
  // Turning attachments off drops a1 and a2, leaving six.
  EXPECT_EQ(count(fixture::ME, {true, true, false}), 6u);  // attachments out
  EXPECT_EQ(count(fixture::ME, {true, false, true}), 5u);  // chats out: all four chat tables
  // A team space never counts rows without a space.
  constexpr const char* TEAM = "22222222-2222-4222-8222-222222222222";
  test::sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'T', 't', 'team')",
                {TEAM});
  EXPECT_EQ(count(TEAM, INCLUDE_ALL), 0u);
  // Deleting a record that was never exported counts nothing; a touched file counts again.
  test::sql_run("DELETE FROM kb_nodes WHERE id = 'n2'");
  // The never-exported n2 leaves the count and adds no removal to it, so eight becomes seven.
  EXPECT_EQ(count(fixture::ME, INCLUDE_ALL), 7u);
}

}  // namespace
}  // namespace orvu::syncfmt
