/*
 * Checks the trash listing command and two trash helpers against the rows that the database's
 * deletion triggers write into deleted_records. Each test builds records with the TrashDb helpers
 * and deletes them. Some tests then move deletion times or insert trash rows by hand, and each
 * reads the list back as "table:id" strings or as full entries. The list is expected to show one
 * entry per record, newest first, at most 200, for a space the user belongs to, and to hide
 * records that exist again or went with a parent. The last two tests call watermark forgetting and
 * the sixty-day purge directly on a database guard.
 */
#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "trash_fixture.hpp"
#include "versions/trash.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;
using test::ME;
using test::TEAM;

// list returns the entries for one space; listed reduces them to "table:id" strings in the order
// the command returns them.
class TrashList : public test::TrashDb {
 protected:
  json list(const std::string& org = ME) {
    return test::call_ok("deleted_list", {{"args", {{"org_id", org}}}});
  }
  std::vector<std::string> listed(const std::string& org = ME) {
    std::vector<std::string> out;
    for (const auto& e : list(org))
      out.push_back(e["table"].get<std::string>() + ":" + e["id"].get<std::string>());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST_F(TrashList, ManualGoesWithItsKnowledgeAndLinks) {
  doc("d1", ME, "Pump manual.pdf");
  node("n1", ME, "d1");
  node("n2", ME, "d1");
  link("l1", "n1", "n2");
  del("kb_documents", "d1");
  // The cascade filled the trash; the list shows the manual only.
  EXPECT_EQ(scalar("SELECT count(*) FROM deleted_records"), 4);
  // A link has no space of its own, so its trash row keeps a NULL org_id.
  EXPECT_EQ(scalar("SELECT record_id || '/' || coalesce(org_id, 'NULL') FROM deleted_records "
                   "WHERE table_name = 'kb_links'"),
            "l1/NULL");
  json entries = list();
  ASSERT_EQ(entries.size(), 1u);
  // Keys in the order written.
  auto written = test::call("deleted_list", {{"args", {{"org_id", ME}}}}).value;
  // The 46-character prefix ends inside "manual"; the four characters al", bring the offset to 50,
  // so title follows kind directly.
  EXPECT_EQ(written[0].dump().substr(0, 46), R"({"table":"kb_documents","id":"d1","kind":"manu)");
  EXPECT_EQ(written[0].dump().find(R"("title":"Pump manual.pdf","deleted_at":)"), 50u);
  EXPECT_EQ(entries[0]["title"], "Pump manual.pdf");
  // A deletion made on this machine leaves machine_id null; the next test sets it on a row.
  EXPECT_EQ(entries[0]["machine_id"], nullptr);

  // A piece of knowledge deleted alone, its manual present, is listed.
  doc("d2");
  node("n3", ME, "d2", "Seal torque");
  del("kb_nodes", "n3");
  entries = list();
  ASSERT_EQ(entries.size(), 2u);
  // n3 was deleted after d1, so it sorts first.
  EXPECT_EQ(entries[0]["kind"], "knowledge");
  EXPECT_EQ(entries[0]["title"], "Seal torque");
}

TEST_F(TrashList, NewestRowOfARecordAndWhatExistsAgain) {
  node("n1");
  del("kb_nodes", "n1");
  node("n1", ME, nullptr, "Second life");
  del("kb_nodes", "n1");
  // Marks only the second deletion's row, so the entry must report the newest row's machine_id.
  test::sql_run(
      "UPDATE deleted_records SET machine_id = 'peer' WHERE id = (SELECT max(id) FROM "
      "deleted_records)");
  json entries = list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["title"], "Second life");
  EXPECT_EQ(entries[0]["machine_id"], "peer");

  node("n1");  // exists again: not listed whatever its trash rows
  EXPECT_EQ(list(), json::array());
}

TEST_F(TrashList, ChildCasesWithinTwoMinutesOfTheirParent) {
  kase("p");
  kase("c-119", "p");
  kase("c-121", "p");
  kase("lone", "never-deleted");
  // The deletion order here does not matter for the list, because deleted_at below sets each time
  // explicitly.
  for (const char* id : {"c-119", "c-121", "p", "lone"}) del("investigations", id);
  // The parent is deleted at 10:02:00. c-119 is 119 seconds before it and c-121 121 seconds after
  // it, so only c-119 lies within two minutes and is hidden. lone's parent was never deleted, so
  // lone is listed.
  deleted_at("investigations", "p", "2025-03-01T10:02:00.000Z");
  deleted_at("investigations", "c-119", "2025-03-01T10:00:01.000Z");
  deleted_at("investigations", "c-121", "2025-03-01T10:04:01.000Z");
  deleted_at("investigations", "lone", "2025-03-01T09:00:00.000Z");
  // Ordered by deletion time: 10:04:01, 10:02:00, 09:00:00.
  EXPECT_EQ(listed(), (Ids{"investigations:c-121", "investigations:p", "investigations:lone"}));

  // Once the parent is back its trash rows are gone, and the child is listed again.
  test::sql_run("DELETE FROM deleted_records WHERE record_id = 'p'");
  // c-119, at 10:00:01, now sorts between c-121 and lone.
  EXPECT_EQ(listed(), (Ids{"investigations:c-121", "investigations:c-119", "investigations:lone"}));
}

TEST_F(TrashList, SpacesTitlesAndBrokenRows) {
  // A NULL org_id lands in the personal list, and a title with blanks around text is kept as
  // written.
  node("no-space", nullptr, nullptr, "  padded  ");
  // Only blanks, including a tab and an ideographic space, count as no title and give the
  // fallback.
  node("blank", ME, nullptr, " \t\u3000");
  node("team-node", TEAM);
  doc("nameless", ME, " ");
  // Both original_name and filename are blank, so the manual gets the fallback title.
  test::sql_run("UPDATE kb_documents SET filename = '' WHERE id = 'nameless'");
  for (const char* id : {"no-space", "blank", "team-node"}) del("kb_nodes", id);
  del("kb_documents", "nameless");
  // Trash rows whose row_json is not JSON, or not an object, are left out of the list instead of
  // failing it.
  test::sql_run(
      "INSERT INTO deleted_records (table_name, record_id, org_id, row_json) VALUES "
      "('kb_nodes', 'broken', 'me', 'not json'), ('kb_nodes', 'array', 'me', '[1]')");

  json mine = list();
  std::map<std::string, std::string> titles;
  for (const auto& e : mine) titles[e["id"]] = e["title"];
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"no-space", "  padded  "},
                                                        {"blank", "A piece of knowledge"},
                                                        {"nameless", "A manual"}}));
  // The team list holds only the team node and none of the personal rows.
  EXPECT_EQ(listed(TEAM), (Ids{"kb_nodes:team-node"}));
  EXPECT_EQ(test::call_error("deleted_list", {{"args", {{"org_id", "someone-else"}}}}),
            "This space is not one of yours.");
}

TEST_F(TrashList, NewestTwoHundred) {
  // Writes 201 rows directly. Rows 1 to 199 get 2024 times from minute i/60 and second i%60, so
  // i=61 gives 00:01:01. Rows 200 and 201 share one later time.
  test::sql_run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO deleted_records (table_name, record_id, org_id, row_json, deleted_at) "
      "SELECT 'kb_nodes', 'n' || i, 'me', '{}', CASE WHEN i > 199 THEN '2025-01-01T00:00:00.000Z' "
      "ELSE printf('2024-01-01T00:%02d:%02d.000Z', i / 60, i % 60) END FROM n");
  Ids got = listed();
  // Capped at 200, so the oldest row, n1, is cut.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[0], "kb_nodes:n201");  // equal times: the later row first
  EXPECT_EQ(got[1], "kb_nodes:n200");
  EXPECT_EQ(got[2], "kb_nodes:n199");
  // Index 199 is the last of the 200 kept.
  EXPECT_EQ(got[199], "kb_nodes:n2");
}

TEST_F(TrashList, WatermarkForgetsOnlyWhatCameAfter) {
  node("kept");
  del("kb_nodes", "kept");
  // The side node's delete fires the trigger after the mark is taken, so forget_trash_after
  // removes only that row and keeps the earlier "kept" row.
  db::run_with_database([&](const db::DbGuard& db) {
    db::Transaction tx(db);
    std::int64_t mark = trash_watermark(db);
    db::execute_plain(db,
                      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES "
                      "('side', 'me', 'fact', 't', 'c')");
    db::execute_plain(db, "DELETE FROM kb_nodes WHERE id = 'side'");
    forget_trash_after(db, mark);
    forget_trash_after(db, NO_WATERMARK);  // no mark: nothing forgotten
    tx.commit();
  });
  EXPECT_EQ(test::sql_rows("SELECT record_id FROM deleted_records"), json::parse(R"([["kept"]])"));
}

TEST_F(TrashList, PurgeKeepsSixtyDays) {
  // From 2025-03-02, sixty days back crosses 1 day of March, 28 of February and 31 of January,
  // which lands on 2025-01-01.
  core::set_clock_for_testing([] { return *core::parse_time_ms("2025-03-02T00:00:00.000Z"); });
  // The cut-off is 2025-01-01T00:00:00.000Z.
  test::sql_run(
      "INSERT INTO versions (id, org_id, kind, path, reason, content, taken_at) VALUES "
      "('old', 'me', 'file', 'a', 'user', '', '2024-12-31T23:59:59.999Z'), "
      "('edge', 'me', 'file', 'a', 'user', '', '2025-01-01T00:00:00.000Z')");
  // Trash rows in both tables on both sides of the cut-off. "again" and "AGAIN" differ only in
  // case, and "back" meets a live document "Back" created below.
  test::sql_run(
      "INSERT INTO deleted_records (table_name, record_id, org_id, row_json, deleted_at) VALUES "
      "('kb_documents', 'gone', 'me', '{}', '2024-11-01T00:00:00.000Z'), "
      "('kb_documents', 'again', 'me', '{}', '2024-11-01T00:00:00.000Z'), "
      "('kb_documents', 'AGAIN', 'me', '{}', '2025-02-01T00:00:00.000Z'), "
      "('kb_documents', 'back', 'me', '{}', '2024-11-01T00:00:00.000Z'), "
      "('kb_nodes', 'n-old', 'me', '{}', '2024-11-01T00:00:00.000Z'), "
      "('kb_nodes', 'n-new', 'me', '{}', '2025-01-01T00:00:00.000Z')");
  doc("Back");
  test::sql_run(
      "INSERT INTO deleted_case_chats (case_id, chat_id, deleted_at) VALUES "
      "('c', 'old', '2024-01-01T00:00:00.000Z'), ('c', 'new', '2025-02-01T00:00:00.000Z')");

  auto gone = db::run_with_database([](const db::DbGuard& db) { return purge_expired_copies(db); });
  core::set_clock_for_testing(nullptr);
  // Only "gone" is returned; "again", "back" and the node "n-old" lose their rows too but are not
  // in the returned list.
  EXPECT_EQ(gone, (std::vector<std::string>{"gone"}));
  // "old", one millisecond before the cut-off, is removed, while the copy taken exactly at the
  // cut-off stays.
  EXPECT_EQ(test::sql_rows("SELECT id FROM versions"), json::parse(R"([["edge"]])"));
  // Only the rows at or after the cut-off remain.
  EXPECT_EQ(test::sql_rows("SELECT record_id FROM deleted_records ORDER BY id"),
            json::parse(R"([["AGAIN"],["n-new"]])"));
  // Chat records of deleted cases follow the same cut-off.
  EXPECT_EQ(test::sql_rows("SELECT chat_id FROM deleted_case_chats"), json::parse(R"([["new"]])"));
}

}  // namespace
}  // namespace orvu::versions
