/*
 * Drives versions_restore for files and records, from local rows and from the sync repository,
 * along with versions_snapshot_record. The fixture builds on TrashDb, which supplies the database
 * helpers and the ME space, and pins the clock to NOW so restored records get a known updated_at.
 * A restore first keeps a copy of what it replaces with reason restore, then writes the old text
 * or row; refusals must leave files and the versions table untouched.
 */
#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "repo_fixture.hpp"
#include "trash_fixture.hpp"

namespace orvu::versions {
namespace {

using nlohmann::json;
using test::ME;

// Restored records' updated_at must equal this.
constexpr const char* NOW = "2025-05-05T05:05:05.555Z";

class Restore : public test::TrashDb {
 protected:
  void SetUp() override {
    TrashDb::SetUp();
    // The clock returns NOW in milliseconds; TearDown clears it before the base class tears down.
    core::set_clock_for_testing([] { return *core::parse_time_ms(NOW); });
  }
  void TearDown() override {
    core::set_clock_for_testing(nullptr);
    TrashDb::TearDown();
  }
  // The space's workspace files live under app_dir/workspace/ME.
  std::filesystem::path file(const std::string& rel) {
    return app_.app_dir() / "workspace" / ME / rel;
  }
  void plant_file_version(const std::string& id, const std::string& path,
                          const std::string& content) {
    test::sql_run(
        "INSERT INTO versions (id, org_id, kind, path, reason, content, taken_at) VALUES (?1, "
        "?2, 'file', ?3, 'user', ?4, '2025-01-01T00:00:00.000Z')",
        {id, ME, path, content});
  }
  std::string restore_error(json args) {
    return test::call_error("versions_restore", {{"args", std::move(args)}});
  }
  json restore_local(const std::string& id, json extra) {
    json a = {{"org_id", ME}, {"source", "local"}, {"id", id}};
    a.update(extra);
    return a;
  }
  json file_versions(const std::string& path) {
    return test::sql_rows(
        "SELECT reason, content FROM versions WHERE kind = 'file' AND path = ?1 ORDER BY rowid",
        {path});
  }
};

TEST_F(Restore, FileKeepsWhatItReplacesFirst) {
  plant_file_version("v1", "notes/a.md", "the old text");
  // The comma expression creates the notes folder before the path is handed to write_file.
  test::write_file((std::filesystem::create_directories(file("notes")), file("notes/a.md")),
                   "current");
  test::call_ok("versions_restore",
                {{"args", restore_local("v1", {{"kind", "file"}, {"path", "notes/a.md"}})}});
  EXPECT_EQ(test::read_file(file("notes/a.md")), "the old text");
  // In insert order: the planted version, then the restore's copy of the text it replaced.
  EXPECT_EQ(file_versions("notes/a.md"),
            json::parse(R"([["user","the old text"],["restore","current"]])"));
  // The restore can be undone from the same list.
  json list = test::call_ok("versions_list",
                            {{"args", {{"org_id", ME}, {"kind", "file"}, {"path", "notes/a.md"}}}});
  EXPECT_EQ(list[0]["who"], "before a restore");

  // Now the file holds the newest version's text: no second copy, the write happens anyway.
  test::write_file(file("notes/a.md"), "current");
  test::call_ok("versions_restore",
                {{"args", restore_local("v1", {{"kind", "file"}, {"path", "notes/a.md"}})}});
  EXPECT_EQ(file_versions("notes/a.md").size(), 2u);
  EXPECT_EQ(test::read_file(file("notes/a.md")), "the old text");
}

TEST_F(Restore, FileDeletedSinceComesBackInNewFolders) {
  plant_file_version("v1", "deep/er/b.md", "bee");
  test::call_ok("versions_restore",
                {{"args", restore_local("v1", {{"kind", "file"}, {"path", "deep/er/b.md"}})}});
  EXPECT_EQ(test::read_file(file("deep/er/b.md")), "bee");
  EXPECT_EQ(file_versions("deep/er/b.md").size(), 1u);  // nothing to keep before it
}

TEST_F(Restore, RefusalsChangeNothing) {
  plant_file_version("v1", "a.md", "text");
  std::filesystem::create_directories(app_.app_dir() / "workspace" / ME);
  // A symlink named out inside the workspace points at the app root, so a path through it would
  // land outside the workspace.
  std::filesystem::create_symlink(app_.root(), file("out"));
  struct Case {
    json args;
    std::string error;
  };
  // Refused in turn: an unknown id, a file with no path, a record with no record_id, a table
  // without versions, an unknown kind, a sync request naming neither, then paths going up, holding
  // a dot segment, a backslash or a drive letter, an absolute path, and one through the symlink.
  const Case cases[] = {
      {restore_local("gone", {{"kind", "file"}, {"path", "a.md"}}),
       "Not found: That version is no longer kept"},
      {restore_local("v1", {{"kind", "file"}}), "Say which file"},
      {restore_local("v1", {{"kind", "record"}, {"table", "kb_nodes"}}), "Say which record"},
      {restore_local("v1", {{"kind", "record"}, {"table", "users"}, {"record_id", "me"}}),
       "Unknown table"},
      {restore_local("v1", {{"kind", "dir"}}), "Unknown kind"},
      {{{"org_id", ME}, {"source", "sync"}, {"id", "abc"}, {"kind", "file"}},
       "Say which file or record"},
      {restore_local("v1", {{"kind", "file"}, {"path", "../a.md"}}), "Not a workspace path"},
      {restore_local("v1", {{"kind", "file"}, {"path", "x/./a.md"}}), "Not a workspace path"},
      {restore_local("v1", {{"kind", "file"}, {"path", "x\\a.md"}}), "Not a workspace path"},
      {restore_local("v1", {{"kind", "file"}, {"path", "c:/a.md"}}), "Not a workspace path"},
      {restore_local("v1", {{"kind", "file"}, {"path", "/abs.md"}}), "Not a workspace path"},
      {restore_local("v1", {{"kind", "file"}, {"path", "out/escaped.md"}}),
       "Path escapes workspace directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_error(c.args), c.error) << c.args.dump();
  // A space id is one plain segment; its own version is looked up first.
  test::sql_run("UPDATE versions SET org_id = 'me/x'");
  // The version is found in space me/x, but the slash makes that id no single workspace segment,
  // so the path check refuses.
  EXPECT_EQ(restore_error({{"org_id", "me/x"},
                           {"source", "local"},
                           {"id", "v1"},
                           {"kind", "file"},
                           {"path", "a.md"}}),
            "Not a workspace path");
  // Nothing was written through the symlink or at a.md, and no restore copy was added.
  EXPECT_FALSE(std::filesystem::exists(app_.root() / "escaped.md"));
  EXPECT_FALSE(std::filesystem::exists(file("a.md")));
  EXPECT_EQ(test::sql_rows("SELECT count(*) FROM versions"), json::parse("[[1]]"));
}

TEST_F(Restore, RecordComesBackWithTheCurrentTime) {
  // node comes from TrashDb; as the expected rows show, n1 starts with content "c".
  node("n1", ME, nullptr, "First title");
  auto snap = [&](json extra = json::object()) {
    json a = {{"org_id", ME}, {"table", "kb_nodes"}, {"record_id", "n1"}};
    a.update(extra);
    return test::call_ok("versions_snapshot_record", {{"args", a}});
  };
  EXPECT_EQ(snap(), true);
  EXPECT_EQ(snap(), false);  // unchanged since
  EXPECT_EQ(
      test::call_error("versions_snapshot_record",
                       {{"args", {{"org_id", ME}, {"table", "kb_node"}, {"record_id", "n1"}}}}),
      "kb_node has no versions");
  // The snapshot command stores with reason agent.
  EXPECT_EQ(scalar("SELECT reason FROM versions"), "agent");
  std::string id = scalar("SELECT id FROM versions");

  test::sql_run("UPDATE kb_nodes SET title = 'Edited', content = 'new' WHERE id = 'n1'");
  json args = restore_local(id, {{"kind", "record"}, {"table", "kb_nodes"}, {"record_id", "n1"}});
  test::call_ok("versions_restore", {{"args", args}});
  // Title and content come back from the copy, but updated_at is NOW, not the stored value.
  EXPECT_EQ(test::sql_rows("SELECT title, content, updated_at FROM kb_nodes WHERE id = 'n1'"),
            json::parse(R"([["First title","c","2025-05-05T05:05:05.555Z"]])"));
  // The record as edited was kept first, with reason restore.
  EXPECT_EQ(test::sql_rows("SELECT reason, json_extract(content, '$.title') FROM versions "
                           "ORDER BY rowid"),
            json::parse(R"([["agent","First title"],["restore","Edited"]])"));

  // Gone meanwhile: inserted again, no copy of a current row; a member for a column the table
  // no longer has is left out.
  test::sql_run(
      "UPDATE versions SET content = json_set(content, '$.dropped_column', 1) WHERE id = ?1", {id});
  del("kb_nodes", "n1");
  test::call_ok("versions_restore", {{"args", args}});
  EXPECT_EQ(scalar("SELECT title FROM kb_nodes WHERE id = 'n1'"), "First title");
  // Still two rows: with the record deleted there was nothing current to keep.
  EXPECT_EQ(scalar("SELECT count(*) FROM versions"), 2);

  // A stored copy that is not an object.
  test::sql_run("UPDATE versions SET content = '[1]' WHERE id = ?1", {id});
  // The stored copy must be a JSON object; an array fails with a JSON error.
  EXPECT_EQ(restore_error(args), "JSON error: invalid type: sequence, expected a map");
}

TEST_F(Restore, FromTheSpaceRepository) {
  test::SyncRepo repo(app_.app_dir() / "sync" / "repo");
  // Repository record files wrap the row under "row"; its 2020 updated_at gives way to NOW on
  // restore.
  repo.put("records/kb_nodes/n1.json",
           R"({"table":"kb_nodes","id":"n1","row":{"id":"n1","org_id":"me","node_type":"fact",
               "title":"From the sync","content":"s","updated_at":"2020-01-01T00:00:00.000Z"}})");
  repo.put("workspace/a.md", "synced text");
  std::string commit = repo.commit("2025-01-01T00:00:00Z");
  json record = {{"org_id", ME},     {"source", "sync"},    {"id", commit},
                 {"kind", "record"}, {"table", "kb_nodes"}, {"record_id", "n1"}};
  test::call_ok("versions_restore", {{"args", record}});
  EXPECT_EQ(test::sql_rows("SELECT title, updated_at FROM kb_nodes"),
            json::parse(R"([["From the sync","2025-05-05T05:05:05.555Z"]])"));
  // A file restore from sync reads workspace/a.md at the commit and writes it to the space's a.md.
  test::call_ok(
      "versions_restore",
      {{"args",
        {{"org_id", ME}, {"source", "sync"}, {"id", commit}, {"kind", "file"}, {"path", "a.md"}}}});
  EXPECT_EQ(test::read_file(file("a.md")), "synced text");
}

}  // namespace
}  // namespace orvu::versions
