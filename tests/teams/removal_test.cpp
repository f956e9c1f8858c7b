// Taking a left team space's data off this computer: its rows go without leaving deletions that a
// sync would carry, other spaces keep theirs, and no file outside the app data folder's
// documents folder (nor anything outside the space's own workspace folder) is touched.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "hosts/git_config.hpp"
#include "support/temp_dir.hpp"
#include "team_fixture.hpp"
#include "teams/space_data.hpp"

namespace orvu::teams::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvu::test::sql_rows;
using orvu::test::sql_run;

// Parent folders are created first because the tests put files in folders the app data folder does
// not yet hold, such as workspace/<space>/.git; the default text only makes the file non-empty.
void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Reads the first column of the first row as an integer, so it fits count(*) queries, which always
// return exactly one row.
std::int64_t count(const std::string& sql, json params = json::array()) {
  return sql_rows(sql, std::move(params))[0][0].get<std::int64_t>();
}

// Sets up two team spaces with the same contents: TEAM, which ME has left, and OTHER_TEAM, where
// ME is still active. Each has one registry row, one node, one case and a workspace notes file, so
// every check can compare the space being removed with one that must stay whole.
class Removal : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
    add_team(OTHER_TEAM, "Litho");
    // The "removed" status makes TEAM the space ME has left, which is the space that remove_left
    // clears.
    add_member(TEAM, ME, "member", "removed");
    add_member(OTHER_TEAM, ME, "member");
    docs_ = app_.app_dir() / "documents";
    for (const char* space : {TEAM, OTHER_TEAM}) {
      const std::string s(space);
      sql_run(
          "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES (?1, "
          "?2, 'etcher', 'Etcher')",
          {"reg-" + s, s});
      sql_run(
          "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES (?1, ?2, 'fact', "
          "'t', 'c')",
          {"node-" + s, s});
      sql_run(
          "INSERT INTO investigations (id, org_id, title, created_by) VALUES (?1, ?2, 'case', "
          "'me')",
          {"case-" + s, s});
      // Each workspace folder is named by its space id, which the UUID check in
      // WorkspaceFolderComesOnlyFromAUuid relies on.
      write_file(app_.app_dir() / "workspace" / s / "notes.md");
    }
    // The chat belongs to ME (org 'me') but sits in TEAM; the first test expects its space_id to
    // become 'me' rather than the row being deleted.
    sql_run(
        "INSERT INTO chat_sessions (id, user_id, org_id, space_id) VALUES ('chat', 'me', "
        "'me', ?1)",
        {TEAM});
    // remove_space_data alone must leave this .git/HEAD in place, yet remove_left followed by
    // remove_listed_paths must leave no TEAM workspace folder at all.
    write_file(app_.app_dir() / "workspace" / TEAM / ".git" / "HEAD");
    // A tombstone from before the removal must stay as it is.
    sql_run(
        "INSERT INTO sync_tombstones (table_name, record_id, deleted_at, space_id) VALUES "
        "('kb_nodes', 'older', '2026-01-01T00:00:00.000Z', ?1)",
        {OTHER_TEAM});
  }
  // The path is stored exactly as given, so a test can give rows paths that escape the documents
  // folder or are not absolute.
  void add_document(const std::string& id, const std::string& space, const std::string& path) {
    sql_run(
        "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
        "file_size, uploaded_by) VALUES (?1, ?2, 'f', 'f', 'application/pdf', ?3, 1, 'me')",
        {id, space, path});
  }
  // Runs the removal for TEAM and ME inside a database guard and returns the file paths it hands
  // back; rows change here, but files go only when the caller passes the list to
  // hosts::remove_listed_paths.
  std::vector<fs::path> remove_left() {
    return db::run_with_database([&](const db::DbGuard& db) {
      return remove_left_space_data(db, app_.app_dir(), TEAM, ME);
    });
  }
  fs::path docs_;
};

TEST_F(Removal, TakesOnlyTheSpaceAndLeavesNoDeletionBehind) {
  orvu::test::TempDir outside;
  // shared.pdf is named by rows in both teams, so it must survive; elsewhere.pdf lies outside
  // docs_, so it survives even though its TEAM row goes.
  write_file(docs_ / "mine.pdf");
  write_file(docs_ / "shared.pdf");
  write_file(outside.path() / "elsewhere.pdf");
  add_document("doc-mine", TEAM, (docs_ / "mine.pdf").string());
  add_document("doc-shared", TEAM, (docs_ / "shared.pdf").string());
  add_document("doc-other", OTHER_TEAM, (docs_ / "shared.pdf").string());
  add_document("doc-outside", TEAM, (outside.path() / "elsewhere.pdf").string());
  // Counting before the removal lets the checks afterwards show that no tombstone and no trash row
  // was added.
  const std::int64_t tombstones = count("SELECT count(*) FROM sync_tombstones");
  const std::int64_t trash = count("SELECT count(*) FROM deleted_records");

  const std::vector<fs::path> paths = remove_left();
  hosts::remove_listed_paths(paths);

  EXPECT_EQ(count("SELECT count(*) FROM sync_tombstones"), tombstones);
  // The earlier tombstone still carries its original deleted_at, so existing tombstones are
  // neither rewritten nor renewed.
  EXPECT_EQ(count("SELECT count(*) FROM sync_tombstones WHERE record_id = 'older' AND deleted_at "
                  "= '2026-01-01T00:00:00.000Z'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM deleted_records"), trash);
  EXPECT_EQ(count("SELECT count(*) FROM deleted_case_chats"), 0);
  // For each table, TEAM must have no rows left and OTHER_TEAM exactly its one row, which for
  // kb_documents is doc-other.
  for (const char* table : {"equipment_registry", "kb_nodes", "investigations", "kb_documents"}) {
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE org_id = ?1", table), {TEAM}), 0)
        << table;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE org_id = ?1", table), {OTHER_TEAM}),
              1)
        << table;
  }
  // The person's chat held in the team comes home.
  EXPECT_EQ(sql_rows("SELECT space_id FROM chat_sessions WHERE id = 'chat'")[0][0], "me");

  EXPECT_FALSE(fs::exists(docs_ / "mine.pdf"));
  EXPECT_TRUE(fs::exists(docs_ / "shared.pdf"));
  EXPECT_TRUE(fs::exists(outside.path() / "elsewhere.pdf"));
  // The whole TEAM workspace is gone, including .git, because remove_left also hands back the
  // workspace folder itself.
  EXPECT_FALSE(fs::exists(app_.app_dir() / "workspace" / TEAM));
  EXPECT_TRUE(fs::exists(app_.app_dir() / "workspace" / OTHER_TEAM / "notes.md"));
  // The organizations row and the removed membership stay.
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
}

TEST_F(Removal, OnlyATeamSpaceByItsUuid) {
  // ME is a personal space, and "../" plus a UUID is not a UUID; both are refused with the same
  // message before anything is deleted.
  for (const std::string& id : {std::string(ME), std::string("../") + OTHER_TEAM}) {
    try {
      db::run_with_database([&](const db::DbGuard& db) {
        return remove_left_space_data(db, app_.app_dir(), id, ME);
      });
      // Reached only if no AppError was thrown.
      FAIL() << id;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "Only a team space's data can be taken off this computer.");
    }
  }
  // OTHER_TEAM's node is still there, showing that the "../" id did not reach its rows.
  EXPECT_EQ(count("SELECT count(*) FROM kb_nodes WHERE org_id = ?1", {OTHER_TEAM}), 1);
}

// A team id that is no UUID never names a folder to empty: ".." would be the app data folder.
TEST_F(Removal, WorkspaceFolderComesOnlyFromAUuid) {
  // The organizations row is a team, but its id ".." must not be resolved to workspace/.., which
  // is the app data folder itself.
  add_team("..", "Climber");
  write_file(app_.app_dir() / "keep.txt");
  db::run_with_database(
      [&](const db::DbGuard& db) { remove_space_data(db, "..", app_.app_dir()); });
  EXPECT_TRUE(fs::exists(app_.app_dir() / "keep.txt"));
  // TEAM's notes are untouched, so the ".." call emptied no workspace folder at all.
  EXPECT_TRUE(fs::exists(app_.app_dir() / "workspace" / TEAM / "notes.md"));

  db::run_with_database(
      [&](const db::DbGuard& db) { remove_space_data(db, TEAM, app_.app_dir()); });
  EXPECT_FALSE(fs::exists(app_.app_dir() / "workspace" / TEAM / "notes.md"));
  // remove_space_data takes notes.md out of TEAM's workspace but leaves .git/HEAD in place.
  EXPECT_TRUE(fs::exists(app_.app_dir() / "workspace" / TEAM / ".git" / "HEAD"));
}

// A teammate's row names the path: only a file really inside the documents folder may go.
TEST_F(Removal, DocumentPathsOutsideTheDocumentsFolderAreNeverHandedBack) {
  orvu::test::TempDir outside;
  write_file(docs_ / "a.pdf");
  write_file(outside.path() / "secret.txt");
  write_file(app_.app_dir() / "orvu-notes.txt");
  // A symlink inside docs_ points outside it, so a path that reads as inside the documents folder
  // resolves to a file outside it.
  fs::create_directory_symlink(outside.path(), docs_ / "link");
  struct Case {
    std::string stored;
    bool deletable;
  };
  // Only a.pdf may be deleted. Refused are climbing out with "..", going through the symlink, a
  // file outside, the relative "documents/a.pdf" even though it names the same file, the documents
  // folder itself, and the empty string.
  const std::vector<Case> cases = {
      {(docs_ / "a.pdf").string(), true},
      {(docs_ / "sub" / ".." / ".." / "orvu-notes.txt").string(), false},
      {(docs_ / ".." / "orvu-notes.txt").string(), false},
      {(docs_ / "link" / "secret.txt").string(), false},
      {(outside.path() / "secret.txt").string(), false},
      {"documents/a.pdf", false},
      {docs_.string(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto path = deletable_document_path(app_.app_dir(), c.stored);
    EXPECT_EQ(path.has_value(), c.deletable) << c.stored;
  }
  for (const Case& c : cases)
    add_document("doc-" + std::to_string(&c - cases.data()), TEAM, c.stored);
  // The same stored paths passed through the full removal delete only a.pdf.
  hosts::remove_listed_paths(remove_left());
  EXPECT_FALSE(fs::exists(docs_ / "a.pdf"));
  EXPECT_TRUE(fs::exists(outside.path() / "secret.txt"));
  EXPECT_TRUE(fs::exists(app_.app_dir() / "orvu-notes.txt"));
}

}  // namespace
}  // namespace orvu::teams::test
