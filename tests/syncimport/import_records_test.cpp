// The full import of records over a real prepared database: insertion, the second import that
// changes nothing, decisions and conflict copies, merges against a base, and bad record files.
#include <gtest/gtest.h>

#include "import_fixture.hpp"
#include "syncfmt/layout.hpp"
#include "syncimport/record_apply.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

// One record goes into each of four tables. The first import inserts all of them and records each
// incoming updated_at in sync_seen as the version last known from the other side.
TEST_F(ImportTest, InsertsThenASecondImportChangesNothing) {
  folder_.record("equipment_registry", registry_row("r1", "etch-01", T10))
      .record("kb_documents", document_row("d1", T10))
      .record("kb_nodes", node_row("n1", "d1", T10))
      .record("investigations", case_row("c1", T10));
  ImportReport first = import(folder_);
  EXPECT_EQ(first.inserted, 4u);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.per_table.at("kb_nodes").inserted, 1u);
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE table_name = 'kb_nodes' AND record_id = 'n1'"),
            T10);
  // Another computer's absolute path becomes this computer's documents folder.
  EXPECT_EQ(value("SELECT file_path FROM kb_documents WHERE id = 'd1'"),
            (app_.app_dir() / "documents" / "d1.pdf").string());

  // The same folder again: each row compares equal to what is stored, so all four count as
  // unchanged and no conflict row is written.
  ImportReport second = import(folder_);
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.updated, 0u);
  EXPECT_EQ(second.unchanged, 4u);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(value("SELECT count(*) FROM sync_conflicts"), 0);
}

// One registry row is taken through several imports while its local updated_at and its seen time
// are varied, showing which side wins in each case.
TEST_F(ImportTest, DecisionsAgainstTheLocalRowAndTheSeenTime) {
  folder_.record("equipment_registry", registry_row("r1", "k1", T10));
  import(folder_);

  // Theirs newer, local untouched since: taken silently.
  json newer = registry_row("r1", "k1", T11);
  newer["display_name"] = "Etch 1";
  folder_.record("equipment_registry", newer);
  ImportReport taken = import(folder_);
  EXPECT_EQ(taken.updated, 1u);
  EXPECT_EQ(taken.conflicts, 0u);
  EXPECT_EQ(value("SELECT display_name FROM equipment_registry WHERE id = 'r1'"), "Etch 1");

  // Edited here later: the local row stays; the incoming version was the one last seen.
  sql("UPDATE equipment_registry SET display_name = 'Mine', updated_at = ?1 WHERE id = 'r1'",
      {T12});
  // The local updated_at T12 is later than both the seen time and the incoming T11, so the local
  // row stays without a conflict.
  ImportReport kept = import(folder_);
  EXPECT_EQ(kept.kept_local, 1u);
  EXPECT_EQ(kept.conflicts, 0u);
  // A bundle sends nothing back: the version both computers know is still theirs.
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'r1'"), T11);
  // A git sync sends the local row on at once: the repository holds it next.
  ImportContext git = context();
  git.repository = true;
  import(folder_, git);
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'r1'"), T12);

  // Edited on both sides, theirs at the same time: theirs taken, yours kept as a conflict copy.
  json tie = registry_row("r1", "k1", T12);
  tie["display_name"] = "Theirs";
  folder_.record("equipment_registry", tie);
  // Moving the seen time back to T10 makes both sides edited since it, local and theirs both at
  // T12. The tie goes to the incoming row.
  sql("UPDATE sync_seen SET ts = ?1 WHERE record_id = 'r1'", {T10});
  ImportReport conflict = import(folder_);
  EXPECT_EQ(conflict.conflicts, 1u);
  EXPECT_EQ(conflict.updated, 1u);
  // The conflict row keeps the local values in local_json, so the overwritten edit "Mine" can
  // still be recovered.
  json row = rows("SELECT kept, fields_json, remote_machine, local_json FROM sync_conflicts")[0];
  EXPECT_EQ(row[0], "remote");
  EXPECT_EQ(row[1], nullptr);  // no base: the whole row from one side
  EXPECT_EQ(row[2], "Lab PC");
  EXPECT_EQ(json::parse(row[3].get<std::string>())["display_name"], "Mine");
  // Same as expecting changed to be true: the import rewrote the row.
  EXPECT_FALSE(conflict.changed == false);
}

// Against the T10 base, the local side changed display_name at T11 and the remote side changed
// machine_class at T12. Because the changed columns differ, each side's change is kept and no
// conflict is recorded.
TEST_F(ImportTest, BothSidesChangedDifferentColumnsMergeAgainstTheBase) {
  json base = registry_row("r1", "k1", T10);
  base["machine_class"] = "etch";
  folder_.record("equipment_registry", base);
  import(folder_);
  sql("UPDATE equipment_registry SET display_name = 'Local name', updated_at = ?1", {T11});
  json remote = base;
  remote["machine_class"] = "deposition";
  remote["updated_at"] = T12;
  folder_.record("equipment_registry", remote);
  ImportContext ctx = context();
  ctx.repository = true;  // a base copy comes with a git sync
  // The base is a record file in the same syncfmt layout as the folder's files. The base_source
  // below serves it only for r1's path and returns nullopt for any other path.
  const std::string base_file = syncfmt::write_record_file(
      {"equipment_registry", "r1", std::string(T10), "other-machine", base});
  ctx.base_source = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "records/equipment_registry/r1.json") return base_file;
    return std::nullopt;
  };
  ImportReport report = import(folder_, ctx);
  EXPECT_EQ(report.merged, 1u);
  EXPECT_EQ(report.updated, 1u);
  EXPECT_EQ(report.conflicts, 0u);
  json row = rows("SELECT display_name, machine_class, updated_at FROM equipment_registry")[0];
  EXPECT_EQ(row[0], "Local name");
  EXPECT_EQ(row[1], "deposition");
  // The merged row takes a new updated_at of its own, and sync_seen records that same time so the
  // next import sees the merge as known.
  EXPECT_NE(row[2], T12);  // the merge time
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'r1'"), row[2]);
}

// A computer that kept an older copy sends it back after this computer's newer edit went out:
// the newer edit is the base here, but the older copy was not made from it.
TEST_F(ImportTest, AnIncomingVersionOlderThanTheBaseDoesNotMergeAgainstIt) {
  // The first import stores "Newest" at T12, and that row also serves as the base. The stale
  // record at T10 is older than the base, so a merge is refused and a conflict copy keeps the
  // local row, holding the incoming text in remote_json.
  json mine = registry_row("r1", "k1", T12);
  mine["display_name"] = "Newest";
  folder_.record("equipment_registry", mine);
  import(folder_);
  json stale = registry_row("r1", "k1", T10);
  stale["display_name"] = "Older";
  folder_.record("equipment_registry", stale);
  ImportContext ctx = context();
  ctx.repository = true;
  const std::string base_file =
      syncfmt::write_record_file({"equipment_registry", "r1", std::string(T12), "here", mine});
  ctx.base_source = [&](std::string_view path) -> std::optional<std::string> {
    if (path == "records/equipment_registry/r1.json") return base_file;
    return std::nullopt;
  };
  ImportReport report = import(folder_, ctx);
  EXPECT_EQ(report.merged, 0u);
  EXPECT_EQ(report.conflicts, 1u);
  EXPECT_EQ(value("SELECT display_name FROM equipment_registry WHERE id = 'r1'"), "Newest");
  json copy = rows("SELECT kept, remote_json FROM sync_conflicts")[0];
  EXPECT_EQ(copy[0], "local");
  EXPECT_EQ(json::parse(copy[1].get<std::string>())["display_name"], "Older");
}

// Records r1, r2 and r3 are valid, and r2 and r3 each carry an unknown column. The raw files cover
// a parse failure, a duplicate key, a non-JSON extension, a wrong table name, a row without id,
// and a row whose id differs from the file's.
TEST_F(ImportTest, BadRecordFilesAreWarningsAndTheRestIsApplied) {
  json extra = registry_row("r2", "k2", T10);
  extra["future_column"] = 1;
  json extra2 = registry_row("r3", "k3", T10);
  extra2["future_column"] = 2;
  json wrong_key = registry_row("r5", "k5", T10);
  wrong_key.erase("id");
  folder_.record("equipment_registry", registry_row("r1", "k1", T10))
      .record("equipment_registry", extra)
      .record("equipment_registry", extra2)
      .raw("records/equipment_registry/bad.json", "{not json")
      .raw("records/equipment_registry/dup.json",
           R"({"table":"equipment_registry","table":"x","id":"a","machine":"m","row":{}})")
      .raw("records/equipment_registry/notes.txt", "ignored")
      .raw("records/equipment_registry/wrongtable.json",
           syncfmt::write_record_file(
               {"kb_links", "r4", std::nullopt, "m", registry_row("r4", "k4", T10)}))
      .raw("records/equipment_registry/wrongkey.json",
           syncfmt::write_record_file({"equipment_registry", "r5", std::nullopt, "m", wrong_key}))
      .raw("records/equipment_registry/mismatch.json",
           syncfmt::write_record_file(
               {"equipment_registry", "other", std::nullopt, "m", registry_row("r6", "k6", T10)}));
  ImportReport report = import(folder_);
  // Only r1, r2 and r3 are inserted. future_column is dropped and listed once for the table,
  // although two rows had it.
  EXPECT_EQ(report.inserted, 3u);
  EXPECT_EQ(report.dropped_columns.at("equipment_registry"),
            std::vector<std::string>{"future_column"});
  // Warnings come in file-name order. notes.txt produces none, so it is skipped without a message.
  const std::vector<std::string> expected = {
      "Unreadable record records/equipment_registry/bad.json: "
      "syntax error while parsing object key - invalid literal; last read: '{n'; expected "
      "string literal",
      "Unreadable record records/equipment_registry/dup.json: duplicate field `table`",
      "Record records/equipment_registry/mismatch.json has a key that does not match its id",
      "Record records/equipment_registry/wrongkey.json has a key that does not match its id",
      "Record records/equipment_registry/wrongtable.json names table kb_links, expected "
      "equipment_registry",
  };
  ASSERT_EQ(report.warnings.size(), expected.size());
  // The loop starts at 1 because the first message embeds the JSON parser's own text. Below, that
  // message is checked only by its prefix.
  for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(report.warnings[i], expected[i]);
  EXPECT_TRUE(
      report.warnings[0].starts_with("Unreadable record records/equipment_registry/bad.json: "));
}

// In the end, d1 has file_path "/etc/" and filename "a/b", neither naming a plain file, so d1 is
// left out with one warning. d2 is inserted.
TEST_F(ImportTest, DocumentPathsThatNameNoPlainFileAreNeverKept) {
  json doc = document_row("d1", T10);
  doc["file_path"] = "/etc/";
  doc["filename"] = "../../passwd";
  doc.erase("filename");
  doc["filename"] = "a/b";
  folder_.record("kb_documents", doc);
  json fine = document_row("d2", T10);
  folder_.record("kb_documents", fine);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 1u);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0],
            "Record records/kb_documents/d1.json names a stored file by a path that holds no "
            "plain file name; it was left out.");
  EXPECT_EQ(value("SELECT count(*) FROM kb_documents WHERE id = 'd1'"), 0);

  // An update of a row that is here keeps the local path.
  sql("INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by, updated_at) VALUES ('d1', 'org-1', 'x', 'x', 'p', '/local/x', 1, "
      "'user-1', ?1)",
      {T10});
  // The local d1 now exists with /local/x. The incoming T11 update applies original_name but
  // leaves the local file_path in place.
  doc["updated_at"] = T11;
  doc["original_name"] = "renamed";
  folder_.record("kb_documents", doc);
  ImportReport update = import(folder_);
  EXPECT_EQ(update.updated, 1u);
  EXPECT_EQ(value("SELECT file_path FROM kb_documents WHERE id = 'd1'"), "/local/x");
  EXPECT_EQ(value("SELECT original_name FROM kb_documents WHERE id = 'd1'"), "renamed");
}

// make_team sets up a team space. The default context imports into the personal space, so the two
// TEAM rows are left out and counted, and the last warning reports them.
TEST_F(ImportTest, RecordsOfAnotherSpaceAreLeftOut) {
  make_team();
  folder_.record("equipment_registry", registry_row("r1", "k1", T10, TEAM))
      .record("equipment_registry", registry_row("r2", "k2", T10, TEAM))
      .record("equipment_registry", registry_row("r3", "k3", T10));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(report.left_out_of_space, 2u);
  EXPECT_EQ(report.per_table.at("equipment_registry").inserted, 1u);
  ASSERT_FALSE(report.warnings.empty());
  EXPECT_EQ(report.warnings.back(),
            "2 records of another space were left out: a repository writes only into its own "
            "space.");
}

// The local row has the same equipment_key as the incoming one but a different id, so they are
// matched as twins by key and nothing is inserted.
TEST_F(ImportTest, NaturalKeyTwinIsMatchedNotInserted) {
  sql("INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES "
      "('local', 'org-1', 'etch-01', 'E')");
  folder_.record("equipment_registry", registry_row("theirs", "etch-01", T10));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.inserted, 0u);
  EXPECT_EQ(report.matched_by_key.at("equipment_registry"), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM equipment_registry"), 1);
  // The smaller id stays; the other is deleted for good, not matched again on every import.
  EXPECT_EQ(value("SELECT id FROM equipment_registry"), "local");
  EXPECT_EQ(value("SELECT count(*) FROM sync_tombstones WHERE record_id = 'theirs'"), 1);
  EXPECT_EQ(value("SELECT ts FROM sync_seen WHERE record_id = 'theirs'"), nullptr);
}

// Every slot built here is a user-origin system slot on etch-01 dated T10, so only id and title
// vary.
json slot_row(const std::string& id, const std::string& title) {
  return {{"id", id},          {"org_id", PERSONAL}, {"equipment_key", "etch-01"},
          {"title", title},    {"kind", "system"},   {"origin", "user"},
          {"created_at", T10}, {"updated_at", T10}};
}

// Each incoming slot matches a local one by title. a-theirs sorts before m-local, so it replaces
// it and ln1 is re-pointed. z-theirs sorts after b-local, so the local slot stays and the incoming
// node in1 is re-pointed to b-local.
TEST_F(ImportTest, SpineSlotTwinsKeepTheSmallerId) {
  sql("INSERT INTO spine_slots (id, org_id, equipment_key, title, kind, origin) VALUES "
      "('m-local', 'org-1', 'etch-01', 'RF', 'system', 'user'), "
      "('b-local', 'org-1', 'etch-01', 'Vacuum', 'system', 'user')");
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, spine_slot_id) VALUES "
      "('ln1', 'org-1', 'fact', 't', 'c', 'm-local'), ('ln2', 'org-1', 'fact', 't', 'c', "
      "'b-local')");
  json node = node_row("in1", std::nullopt, T10);
  node["spine_slot_id"] = "z-theirs";
  folder_
      .record("spine_slots", slot_row("a-theirs", "RF"))      // sorts first: it wins
      .record("spine_slots", slot_row("z-theirs", "Vacuum"))  // sorts after: the local wins
      .record("kb_nodes", node);
  ImportReport report = import(folder_);
  EXPECT_EQ(report.matched_by_key.at("spine_slots"), 2u);
  EXPECT_EQ(rows("SELECT id FROM spine_slots ORDER BY id"),
            json::parse(R"([["a-theirs"],["b-local"]])"));
  EXPECT_EQ(value("SELECT spine_slot_id FROM kb_nodes WHERE id = 'ln1'"), "a-theirs");
  EXPECT_EQ(value("SELECT spine_slot_id FROM kb_nodes WHERE id = 'in1'"), "b-local");
}

// The tombstone at T12 is later than the incoming T10, so the slot is skipped as deleted. The key
// match that would replace m-local never happens.
TEST_F(ImportTest, ASpineSlotThatIsNotAdmittedLeavesItsLocalTwinAlone) {
  sql("INSERT INTO spine_slots (id, org_id, equipment_key, title, kind, origin) VALUES "
      "('m-local', 'org-1', 'etch-01', 'RF', 'system', 'user')");
  // The incoming slot sorts first but was deleted here after it was last edited there.
  sql("INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES ('spine_slots', "
      "'a-theirs', ?1)",
      {T12});
  folder_.record("spine_slots", slot_row("a-theirs", "RF"));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.skipped_deleted, 1u);
  EXPECT_EQ(rows("SELECT id FROM spine_slots"), json::parse(R"([["m-local"]])"));
}

// In a team import the chat session is not applied, not even listed per table. Of the registry
// rows, only TEAM's r1 is inserted and the personal r2 is left out.
TEST_F(ImportTest, TeamImportSkipsChatsAndLeavesOtherSpacesAlone) {
  make_team();
  FolderBuilder team(dir_.path() / "team", TEAM);
  team.record("chat_sessions",
              {{"id", "s1"}, {"user_id", "user-1"}, {"org_id", TEAM}, {"updated_at", T10}})
      .record("equipment_registry", registry_row("r1", "k1", T10, TEAM))
      .record("equipment_registry", registry_row("r2", "k2", T10, PERSONAL));
  ImportReport report = import(team, context(TEAM));
  EXPECT_EQ(report.inserted, 1u);
  EXPECT_EQ(report.left_out_of_space, 1u);
  EXPECT_EQ(report.per_table.count("chat_sessions"), 0u);
  EXPECT_EQ(value("SELECT count(*) FROM chat_sessions"), 0);
}

// The session names a space_id this database does not have. Both the session and its message wait,
// and the space is listed in waiting_on under the "space:" prefix.
TEST_F(ImportTest, ChatWaitingForItsSpace) {
  const std::string unknown = "99999999-2222-4333-8444-555555555555";
  folder_
      .record("chat_sessions", {{"id", "s1"},
                                {"user_id", "user-1"},
                                {"org_id", PERSONAL},
                                {"space_id", unknown},
                                {"updated_at", T10}})
      .record("chat_messages",
              {{"id", "m1"},
               {"session_id", "s1"},
               {"role", "user"},
               {"content", "hi"},
               {"created_at", T10}},
              "created_at");
  ImportReport report = import(folder_);
  EXPECT_EQ(report.waiting_for_space, 2u);
  EXPECT_EQ(report.waiting_on, std::set<std::string>{"space:" + unknown});
  // waiting_on does not appear in the ordered JSON form of the report.
  EXPECT_EQ(import_report_ordered(report).dump().find("waiting_on"), std::string::npos);
}

}  // namespace
}  // namespace orvu::syncimport::test

namespace orvu::syncimport::test {
namespace {

// r1 already exists here under TEAM. A personal copy of the same id is left out, and the row keeps
// its team org_id.
TEST_F(ImportTest, ARecordThatATeamSpaceHoldsIsLeftOutOfThePersonalSpace) {
  make_team();
  sql("INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES ('r1', ?1, "
      "'k1', 'E')",
      {TEAM});
  folder_.record("equipment_registry", registry_row("r1", "k1", T10));
  ImportReport report = import(folder_);
  EXPECT_EQ(report.left_out_of_space, 1u);
  EXPECT_EQ(value("SELECT org_id FROM equipment_registry WHERE id = 'r1'"), TEAM);
}

TEST_F(ImportTest, TeamLinksBelongByTheirNodes) {
  make_team();
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('p1', 'org-1', "
      "'fact', 't', 'c'), ('p2', 'org-1', 'fact', 't', 'c')");
  FolderBuilder team(dir_.path() / "team", TEAM);
  auto link = [](const char* id, const char* from, const char* to) {
    return nlohmann::json{{"id", id},
                          {"source_node_id", from},
                          {"target_node_id", to},
                          {"link_type", "rel"},
                          {"created_at", T10}};
  };
  // Both nodes are here in the personal space: not this space's link. A missing node: the link
  // is the team's, and the closing check drops it as an orphan.
  team.record("kb_links", link("l1", "p1", "p2"), "created_at")
      .record("kb_links", link("l2", "missing", "p2"), "created_at");
  // l1 is left out of the space, and l2 is inserted and then removed as an orphan, so no link
  // remains.
  ImportReport report = import(team, context(TEAM));
  EXPECT_EQ(report.left_out_of_space, 1u);
  EXPECT_EQ(report.orphans_dropped.at("kb_links"), 1u);
  EXPECT_EQ(value("SELECT count(*) FROM kb_links"), 0);
}

// "x_y" and "x y" reduce to the same safe name, so "x y" is stored under distinct_record_path.
// Each id must still find its own file.
TEST(BaseRecord, IsTheFileOfTheRecordsOwnIdWhenIdsShareASafeName) {
  auto node = [](const char* id, const char* title) {
    return syncfmt::write_record_file(
        {"kb_nodes", id, std::string(T10), "m", json{{"id", id}, {"title", title}}});
  };
  // std::less<> lets find take the string_view path without building a std::string.
  std::map<std::string, std::string, std::less<>> files = {
      {"records/kb_nodes/x_y.json", node("x_y", "Under")},
      {syncfmt::distinct_record_path("kb_nodes", "x y"), node("x y", "Blank")},
      {"records/kb_nodes/a_b.json", node("a_b", "Other")}};
  ImportContext ctx;
  ctx.base_source = [&](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(read_base_record(ctx, "kb_nodes", "x_y").value().at("title"), "Under");
  EXPECT_EQ(read_base_record(ctx, "kb_nodes", "x y").value().at("title"), "Blank");
  EXPECT_EQ(read_base_record(ctx, "kb_nodes", "a b"), std::nullopt);  // a_b's file is not its base
}

}  // namespace
}  // namespace orvu::syncimport::test
