// Moves of a personal space's records into team spaces, and a team space's name and members.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace orvu::syncimport::test {
namespace {

using nlohmann::json;

TEST_F(ImportTest, MoveIntoAnUnknownTeamMakesItAndMovesTheRow) {
  sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n1', NULL, 'fact', "
      "'t', 'c'), ('n2', 'org-1', 'fact', 't', 'c')");
  sql("INSERT INTO kb_links (id, source_node_id, target_node_id, link_type) VALUES ('l1', 'n1', "
      "'n2', 'related')");
  // The team name given is two spaces, a hundred x's and two spaces; the organization row below
  // expects eighty x's, so the import trims the name and keeps at most 80 characters.
  folder_.move("kb_nodes", "n1", TEAM, "  " + std::string(100, 'x') + "  ", T10, "owner");
  ImportReport report = import(folder_);
  // Only n1 counts as moved here: the link l1 that pointed from it is dropped, not moved.
  EXPECT_EQ(report.moved_here, 1u);
  EXPECT_TRUE(report.changed);
  // The team that did not exist is made from the move itself, with kind team and its creation time
  // taken from the move's time.
  EXPECT_EQ(rows("SELECT name, kind, created_at FROM organizations WHERE id = ?1", {TEAM}),
            json::array({json::array({std::string(80, 'x'), "team", T10})}));
  // The role given in the move, owner, becomes an active membership for user-1, joined at the
  // move's time.
  EXPECT_EQ(rows("SELECT user_id, role, status, joined_at FROM space_members WHERE space_id = ?1",
                 {TEAM}),
            json::array({json::array({"user-1", "owner", "active", T10})}));
  EXPECT_EQ(value("SELECT org_id FROM kb_nodes WHERE id = 'n1'"), TEAM);
  // The link now joins two spaces: removed, and not into the trash.
  EXPECT_EQ(value("SELECT count(*) FROM kb_links"), 0);
  EXPECT_EQ(value("SELECT count(*) FROM deleted_records"), 0);
  // This sync_moves row is what the second import below checks before taking n1 back.
  EXPECT_EQ(value("SELECT count(*) FROM sync_moves WHERE record_id = 'n1'"), 1);

  // A record once moved out is never taken back from an export that still has it.
  folder_.record("kb_nodes", node_row("n1", std::nullopt, T12));
  // The export now holds n1 again with no space and a later time, yet it is counted as left out of
  // its space rather than moved or updated.
  ImportReport again = import(folder_);
  EXPECT_EQ(again.moved_here, 0u);
  EXPECT_EQ(again.left_out_of_space, 1u);
  EXPECT_EQ(value("SELECT org_id FROM kb_nodes WHERE id = 'n1'"), TEAM);
}

// Each rejected move gives a warning. The expected warnings follow the files' paths, kb_links
// before kb_nodes and bad.json before n1, not the order the moves were added.
TEST_F(ImportTest, MovesThatAreNotOursAreWarnings) {
  sql("INSERT INTO organizations (id, name, slug, kind) VALUES "
      "('22222222-2222-4333-8444-555555555555', 'Ana', 'ana', 'personal')");
  // The kb_links move, the target that is not a UUID and the move into the personal space all get
  // the same "not one Orvu wrote" refusal. Only n3, whose target is a well-formed id of a personal
  // organization, is told apart as not a team.
  folder_.move("kb_links", "l1", TEAM, "T", T10)
      .move("kb_nodes", "n1", "not-a-uuid", "T", T10)
      .move("kb_nodes", "n2", PERSONAL, "T", T10)
      .move("kb_nodes", "n3", "22222222-2222-4333-8444-555555555555", "T", T10)
      .raw("moved/kb_nodes/bad.json", "{}");
  ImportReport report = import(folder_);
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "Move moved/kb_links/l1.json is not one Orvu wrote",
                                 "Unreadable move moved/kb_nodes/bad.json: missing field `table`",
                                 "Move moved/kb_nodes/n1.json is not one Orvu wrote",
                                 "Move moved/kb_nodes/n2.json is not one Orvu wrote",
                                 "Move moved/kb_nodes/n3.json names a space that is not a team",
                             }));
  // A move that only gives a warning leaves no sync_moves row behind.
  EXPECT_EQ(value("SELECT count(*) FROM sync_moves"), 0);
}

TEST_F(ImportTest, MachineMoveTakesTheMachineWithItsRecords) {
  make_team();
  // user-1 is only a plain member of the team here, not its owner, and the machine move still goes
  // through.
  sql("INSERT INTO space_members (space_id, user_id, role, status) VALUES (?1, 'user-1', "
      "'member', 'active')",
      {TEAM});
  // The document names the machine by its key, the node hangs on the document, and the case names
  // it only inside its header text.
  folder_.record("equipment_registry", registry_row("r1", "etch-01", T10))
      .record("kb_documents",
              [] {
                json d = document_row("d1", T10);
                d["equipment_key"] = "etch-01";
                return d;
              }())
      .record("kb_nodes", node_row("n1", "d1", T10))
      .record("investigations",
              [] {
                json c = case_row("c1", T10);
                // The header uses capitals while the registry key is lowercase; the case still
                // moves, so the match on machine keys ignores case.
                c["header"] = R"({"equipment_key":"ETCH-01"})";
                return c;
              }())
      .move("machine", "etch-01", TEAM, "Etch team", T11);
  ImportReport report = import(folder_);
  // Four records move: the registry row, the document, the node and the case.
  EXPECT_EQ(report.moved_here, 4u);
  EXPECT_EQ(rows("SELECT DISTINCT org_id FROM (SELECT org_id FROM equipment_registry UNION ALL "
                 "SELECT org_id FROM kb_documents UNION ALL SELECT org_id FROM kb_nodes UNION ALL "
                 "SELECT org_id FROM investigations)"),
            json::array({json::array({TEAM})}));
  // Each moved record gets its own sync_moves row beside the one for the machine move.
  EXPECT_EQ(value("SELECT count(*) FROM sync_moves WHERE to_space = ?1 AND table_name != 'machine'",
                  {TEAM}),
            4);
}

// Fields in order: user, display name, role, status, joined time, updated time, one left empty,
// and the time of leaving.
syncfmt::MemberFile member_file(const std::string& user, const std::string& role,
                                const std::string& status, const std::string& joined,
                                const std::string& updated,
                                std::optional<std::string> left = std::nullopt) {
  return {user, "Name " + user, role, status, joined, updated, std::nullopt, std::move(left)};
}

// Each test starts with the team present and user-1 as its active owner; run imports a folder with
// the team as its context.
class TeamImport : public ImportTest {
 protected:
  TeamImport() {
    make_team();
    sql("INSERT INTO space_members (space_id, user_id, role, status) VALUES (?1, 'user-1', "
        "'owner', 'active')",
        {TEAM});
  }
  ImportReport run(FolderBuilder& folder) { return import(folder, context(TEAM)); }
  FolderBuilder team_{dir_.path() / "team", TEAM};
};

// The name file is applied only when its time is later than the local name_changed_at. A rename is
// counted in members_changed.
TEST_F(TeamImport, NameFileByTime) {
  sql("UPDATE organizations SET name_changed_at = ?1 WHERE id = ?2", {T11, TEAM});
  // T10 is older than the local T11, so "Older" is ignored and the name from make_team stays.
  team_.raw("name.json", syncfmt::write_name_file({"Older", T10}));
  EXPECT_EQ(run(team_).members_changed, 0u);
  EXPECT_EQ(value("SELECT name FROM organizations WHERE id = ?1", {TEAM}), "Etch team");
  // The newer name is trimmed before it is stored, together with its time.
  team_.raw("name.json", syncfmt::write_name_file({"  Newer  ", T12}));
  EXPECT_EQ(run(team_).members_changed, 1u);
  EXPECT_EQ(rows("SELECT name, name_changed_at FROM organizations WHERE id = ?1", {TEAM}),
            json::array({json::array({"Newer", T12})}));
  // A name that is blank once trimmed is refused with a warning, not stored.
  team_.raw("name.json", syncfmt::write_name_file({"   ", T12}));
  EXPECT_EQ(run(team_).warnings,
            std::vector<std::string>{"The space's name file is not one Orvu wrote"});
}

// Only user-2 is accepted. user-3's reader role and user-4's left status are refused, and the
// broken file cannot be read. The warnings come in path order, with broken.json first.
TEST_F(TeamImport, MemberFilesByTimeAndTheirRefusals) {
  team_.member(member_file("user-2", "member", "active", T10, T10))
      .member(member_file("user-3", "reader", "active", T10, T10))
      .member(member_file("user-4", "member", "left", T10, T10))
      .raw("members/broken.json", "{");
  ImportReport report = run(team_);
  EXPECT_EQ(report.members_changed, 1u);
  ASSERT_EQ(report.warnings.size(), 3u);
  EXPECT_TRUE(report.warnings[0].starts_with("Unreadable member file members/broken.json: "));
  EXPECT_EQ(report.warnings[1], "Member file members/user-3.json is not one Orvu wrote");
  EXPECT_EQ(report.warnings[2], "Member file members/user-4.json is not one Orvu wrote");

  // A file from before the person left never brings them back; a later joining does.
  sql("UPDATE space_members SET status = 'removed', left_at = ?1, updated_at = ?1 WHERE user_id "
      "= 'user-2'",
      {T12});
  FolderBuilder stale(dir_.path() / "stale", TEAM);
  // This file has a later updated time but still joined at T10, before the leaving, so it changes
  // nothing. The next file also joined at that later time, and only it brings user-2 back.
  stale.member(member_file("user-2", "member", "active", T10, "2026-03-01T13:00:00.000Z"));
  EXPECT_EQ(run(stale).members_changed, 0u);
  EXPECT_EQ(value("SELECT status FROM space_members WHERE user_id = 'user-2'"), "removed");
  FolderBuilder rejoined(dir_.path() / "rejoined", TEAM);
  rejoined.member(member_file("user-2", "member", "active", "2026-03-01T13:00:00.000Z",
                              "2026-03-01T13:00:00.000Z"));
  EXPECT_EQ(run(rejoined).members_changed, 1u);
  EXPECT_EQ(value("SELECT status FROM space_members WHERE user_id = 'user-2'"), "active");
}

TEST_F(TeamImport, ALeavingBeatsALocalChangeWithAWarning) {
  sql("INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
      "updated_at) VALUES (?1, 'user-2', 'owner', 'Marco', 'active', ?2, "
      "'2026-03-01T12:30:00.000Z')",
      {TEAM, T10});
  // The incoming file has user-2 removed with a leaving time, while the local row was changed to
  // owner.
  team_.member({"user-2", "Marco", "member", "removed", T10, T12, std::nullopt, std::string(T12)});
  ImportReport report = run(team_);
  // The warning names the person by the local display name.
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "Your change to Marco in the team space was not sent: they left it."});
  EXPECT_EQ(value("SELECT status FROM space_members WHERE user_id = 'user-2'"), "removed");
  EXPECT_EQ(report.members_changed, 1u);
}

// Once host_members_at is set, the members folder is skipped entirely: the good file changes
// nothing and the broken one gives no warning.
TEST_F(TeamImport, KnownHostMembersMeanMemberFilesAreNotRead) {
  sql("UPDATE organizations SET host_members_at = ?1 WHERE id = ?2", {T10, TEAM});
  team_.member(member_file("user-2", "member", "active", T10, T10)).raw("members/x.json", "{");
  ImportReport report = run(team_);
  EXPECT_EQ(report.members_changed, 0u);
  EXPECT_TRUE(report.warnings.empty());
}

}  // namespace
}  // namespace orvu::syncimport::test
