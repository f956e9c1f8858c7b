// The description stage of a team space: the member-file rules as a table, space.json written
// once, name.json by its time, and the manifest's format.
#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/layout.hpp"

namespace orvu::syncfmt {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The team space id used for the organization and for every member row.
constexpr const char* TEAM = "11111111-1111-4111-8111-111111111111";
// The fixed clock's time, also used as each report's export time.
constexpr const char* NOW = "2026-06-01T00:00:00.000Z";

// Each test starts with the team organization in place and the clock fixed at NOW; run() exports
// the space's description files into root().
class Description : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_clock_for_testing([] { return *core::parse_time_ms(NOW); });
    test::sql_run(
        "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES (?1, 'Fab', 'fab', "
        "'team', '2026-01-01T00:00:00.000Z')",
        {TEAM});
  }
  void TearDown() override { core::set_clock_for_testing(nullptr); }
  fs::path root() const { return app_.root() / "repo"; }
  // Exports the description stage of TEAM into root(); fresh makes it a start-over export.
  void run(bool fresh = false) {
    FolderTarget target(root());
    ExportContext ctx = fixture::git_sync_context(app_.app_dir(), root());
    ctx.space_id = TEAM;
    if (fresh) ctx.kind = ExportKind::FreshRepository;
    ExportReport report;
    report.exported_at = NOW;
    db::run_with_database(
        [&](const db::DbGuard& db) { export_space_meta(db, target, ctx, std::move(report)); });
  }
  // Inserts a member row of TEAM with display name N; left_at stays NULL unless given.
  void member(const std::string& user, const std::string& role, const std::string& status,
              const std::string& updated, json left_at = nullptr) {
    test::sql_run(
        "INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
        "updated_at, left_at) VALUES (?1, ?2, ?3, 'N', ?4, '2026-01-01T00:00:00.000Z', ?5, ?6)",
        {TEAM, user, role, status, updated, left_at});
  }
  std::optional<MemberFile> file_of(const std::string& user) {
    const fs::path p = root() / member_path(user);
    if (!fs::exists(p)) return std::nullopt;
    return read_member_file(test::read_file(p));
  }
  // Text of a member file for the user with the given status and updated time, to be placed in the
  // repository before a run.
  std::string member_file(const std::string& user, const std::string& status,
                          const std::string& updated) {
    return write_member_file({user, "N", "member", status, "2026-01-01T00:00:00.000Z", updated,
                              std::nullopt, std::nullopt});
  }
  test::TempAppData app_;
};

TEST_F(Description, MemberFileRules) {
  // One row of the rules table: the database row, whether an owner also exists, the file already
  // in place, and what the run must do.
  struct Case {
    const char* name;
    const char* user;  // user-1 is a person of this computer, bob is not
    bool owner_here;
    const char* status;
    const char* updated;
    json left_at;
    std::optional<std::string> file;  // the member file already there
    bool written;
    const char* updated_after = nullptr;  // the row's updated_at afterwards, when raised
  };
  const std::string old_t = "2026-02-01T00:00:00.000Z";
  const std::string new_t = "2026-03-01T00:00:00.000Z";
  // Trace of the self-left case: left_at is half a second after updated_at, so the removal wins
  // over a file with a newer time. The row's updated_at is raised to one millisecond past the
  // file's, and the file is written with that time.
  const std::vector<Case> cases = {
      {"no file, person here", "user-1", false, "active", "2026-02-01T00:00:00.000Z", nullptr,
       std::nullopt, true},
      {"no file, someone else, owner here", "bob", true, "active", "2026-02-01T00:00:00.000Z",
       nullptr, std::nullopt, false},
      {"no file, someone else, no owner here", "bob", false, "active", "2026-02-01T00:00:00.000Z",
       nullptr, std::nullopt, false},
      {"removed by an owner, row newer", "bob", true, "removed", "2026-03-01T00:00:00.000Z",
       nullptr, member_file("bob", "active", old_t), true},
      {"removed by an owner, row older", "bob", true, "removed", "2026-02-01T00:00:00.000Z",
       nullptr, member_file("bob", "active", new_t), false},
      {"left by themselves wins over a newer active file", "user-1", false, "removed",
       "2026-02-01T00:00:00.000Z", "2026-02-01T00:00:00.500Z",
       member_file("user-1", "active", new_t), true, "2026-03-01T00:00:00.001Z"},
      {"a left_at in the future is not believed", "user-1", false, "removed",
       "2026-02-01T00:00:00.000Z", "2027-01-01T00:00:00.000Z",
       member_file("user-1", "active", new_t), false},
      {"broken file of a person here is rewritten", "user-1", false, "active",
       "2026-02-01T00:00:00.000Z", nullptr, std::string("{"), true},
      {"broken file of someone else is left", "bob", false, "active", "2026-09-01T00:00:00.000Z",
       nullptr, std::string("{"), false},
      {"a member of another computer, owner here, row newer", "bob", true, "active",
       "2026-03-01T00:00:00.000Z", nullptr, member_file("bob", "active", old_t), true},
  };
  // Each case starts from an empty member table and no repository folder, so no case sees
  // another's files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::sql_run("DELETE FROM space_members");
    fs::remove_all(root());
    // Adds an active owner row for user-2 when the case needs an owner here.
    if (c.owner_here) member("user-2", "owner", "active", old_t);
    member(c.user, "member", c.status, c.updated, c.left_at);
    if (c.file) fixture::put(root() / member_path(c.user), *c.file);
    run();
    const auto after = fs::exists(root() / member_path(c.user))
                           ? std::optional(test::read_file(root() / member_path(c.user)))
                           : std::nullopt;
    // A file counts as written when its text differs from what was placed; a file left unchanged,
    // or absent before and after, counts as not written.
    EXPECT_EQ(after != c.file, c.written);
    if (c.written) {
      const MemberFile f = read_member_file(*after);
      EXPECT_EQ(f.status, c.status);
      // When the run raised updated_at, the file carries the raised time instead of the row's
      // original one.
      EXPECT_EQ(f.updated_at, c.updated_after ? c.updated_after : c.updated);
      EXPECT_EQ(f.left_at.has_value(), !c.left_at.is_null());
    }
    // The raised time is also stored back in the database row.
    if (c.updated_after) {
      EXPECT_EQ(
          test::sql_rows("SELECT updated_at FROM space_members WHERE user_id = ?1", {c.user})[0][0],
          c.updated_after);
    }
  }
}

TEST_F(Description, HostMembersKnownRemovesThisComputersFiles) {
  member("user-1", "owner", "active", "2026-02-01T00:00:00.000Z");
  member("bob", "member", "active", "2026-02-01T00:00:00.000Z");
  fixture::put(root() / member_path("user-1"), member_file("user-1", "active", NOW));
  fixture::put(root() / member_path("bob"), member_file("bob", "active", NOW));
  // With host_members_at set, the run deletes the file of user-1, a person of this computer, while
  // the other user's file stays.
  test::sql_run("UPDATE organizations SET host_members_at = ?1 WHERE id = ?2", {NOW, TEAM});
  run();
  EXPECT_FALSE(fs::exists(root() / member_path("user-1")));
  EXPECT_TRUE(fs::exists(root() / member_path("bob")));
}

TEST_F(Description, SpaceNameAndFormat) {
  member("user-1", "owner", "active", "2026-02-01T00:00:00.000Z");
  run();
  // space.json takes its name from the organization and its creator from the owner row.
  const SpaceFile space = read_space_file(test::read_file(root() / SPACE_FILE));
  EXPECT_EQ(space.name, "Fab");
  EXPECT_EQ(space.created_by, "user-1");
  EXPECT_FALSE(fs::exists(root() / NAME_FILE));  // never renamed
  EXPECT_EQ(read_manifest(test::read_file(root() / MANIFEST_FILE)).format, 2u);

  // A rename travels in name.json; space.json keeps the first name.
  test::sql_run("UPDATE organizations SET name = 'Fab 2', name_changed_at = ?1 WHERE id = ?2",
                {"2026-05-01T00:00:00.000Z", TEAM});
  run();
  EXPECT_EQ(read_space_file(test::read_file(root() / SPACE_FILE)).name, "Fab");
  EXPECT_EQ(read_name_file(test::read_file(root() / NAME_FILE)).name, "Fab 2");
  // A newer name from elsewhere stays.
  fixture::put(root() / NAME_FILE, write_name_file({"Theirs", "2026-05-02T00:00:00.000Z"}));
  // The run keeps the placed name.json because its time is later than the local rename's.
  run();
  EXPECT_EQ(read_name_file(test::read_file(root() / NAME_FILE)).name, "Theirs");

  // Format: a previous manifest of 3 keeps 3; 3.0, -3 or "3" do not count.
  struct Prev {
    const char* format;
    std::uint32_t expected;
  };
  // Only a plain integer keeps the higher format, and 4 comes back as 3; a decimal, a negative or
  // a quoted value gives 2.
  for (const Prev& p :
       {Prev{"3", 3}, Prev{"4", 3}, Prev{"3.0", 2}, Prev{"-3", 2}, Prev{"\"3\"", 2}}) {
    fixture::put(root() / MANIFEST_FILE, std::string(R"({"format": )") + p.format + "}");
    run();
    EXPECT_EQ(read_manifest(test::read_file(root() / MANIFEST_FILE)).format, p.expected)
        << p.format;
  }
  // Restores raise it, except for a start over.
  test::sql_run(
      "INSERT INTO sync_restores (table_name, record_id, restored_at, space_id) VALUES "
      "('kb_nodes', 'n', ?1, ?2)",
      {NOW, TEAM});
  run(/*fresh=*/true);
  EXPECT_EQ(read_manifest(test::read_file(root() / MANIFEST_FILE)).format, 2u);
  // The restore row of TEAM raises a normal export's format to 3, even though the manifest in
  // place held 2.
  run();
  EXPECT_EQ(read_manifest(test::read_file(root() / MANIFEST_FILE)).format, 3u);
}

}  // namespace
}  // namespace orvu::syncfmt
