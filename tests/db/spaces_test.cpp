/*
 * Checks the rules that decide whether the signed-in person may open a space, which role they hold
 * there, and which sync folder and scope key a space maps to. The Spaces fixture fills a fresh
 * database with two personal spaces and seven team spaces, each with a different mix of member
 * rows and roles reported by the host. It also resets the registry context before and after each
 * test. Tests choose a person with set_registry_context and turn any AppError into its display
 * text through failure_of, so an accepted call compares equal to an empty string. Some tests run
 * inside run_with_database, with an empty holder or on a bare in-memory connection, to see how the
 * checks answer when the database is held, absent or without tables.
 */
#include "core/spaces.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "db/holder.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"

namespace orvu::core {
namespace {

using db::is_team_space;
using db::signed_in_space_dir;
using db::space_guard;
using db::space_role;
using db::workspace_scope_key;
using nlohmann::json;

// Two person ids. Every team below is judged from ME's side unless a test signs in as SOMEONE.
constexpr const char* ME = "user-me";
constexpr const char* SOMEONE = "user-other";
// Team spaces, each with what this computer knows about the signed-in person there.
constexpr const char* TEAM_MEMBER = "0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b";    // active member
constexpr const char* TEAM_REMOVED = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";   // member removed
constexpr const char* TEAM_DROPPED = "2b3c4d5e-6f7a-4b2c-8d3e-4f5a6b7c8d9e";   // host: no role
// Upper-case, so that it still passes as a team id and keeps its case in the folder name.
constexpr const char* TEAM_READER = "3C4D5E6F-7A8B-4C3D-9E4F-5A6B7C8D9E0F";    // host: reader
constexpr const char* TEAM_OWNER = "4d5e6f7a-8b9c-4d4e-af5a-6b7c8d9e0f1a";     // host: owner
constexpr const char* TEAM_STRANGER = "5e6f7a8b-9c0d-4e5f-b06b-7c8d9e0f1a2b";  // others only
// Not in UUID form: the guard admits it, but signed_in_space_dir refuses to make a team folder
// from it.
constexpr const char* TEAM_NOT_UUID = "team-legacy";                           // kind team

// Runs attempt and returns the display text of an AppError it throws, or an empty string when it
// returns normally. Exceptions of other types propagate and fail the test.
std::string failure_of(const std::function<void()>& attempt) {
  try {
    attempt();
  } catch (const AppError& e) {
    return e.display();
  }
  return "";
}

class Spaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any signed-in person left by another test, so each test starts signed out, which
    // GuardWithoutASignedInPerson relies on.
    reset_registry_for_testing();
    add_space(ME, "personal");
    add_space(SOMEONE, "personal");
    for (const char* team : {TEAM_MEMBER, TEAM_REMOVED, TEAM_DROPPED, TEAM_READER, TEAM_OWNER,
                             TEAM_STRANGER, TEAM_NOT_UUID})
      add_space(team, "team");
    // Member rows: TEAM_MEMBER and TEAM_NOT_UUID give ME an active role, TEAM_REMOVED's row is
    // removed, TEAM_DROPPED's row is active but overridden by the host below, and TEAM_STRANGER
    // belongs to SOMEONE only.
    add_member(TEAM_MEMBER, ME, "member", "active");
    add_member(TEAM_REMOVED, ME, "owner", "removed");
    add_member(TEAM_DROPPED, ME, "owner", "active");
    add_member(TEAM_STRANGER, SOMEONE, "owner", "active");
    add_member(TEAM_NOT_UUID, ME, "member", "active");
    // Host rows: a null role means the host no longer lists ME. TEAM_READER and TEAM_OWNER get
    // their roles only from these rows, with no member row at all.
    add_host_me(TEAM_DROPPED, ME, nullptr);
    add_host_me(TEAM_READER, ME, "reader");
    add_host_me(TEAM_OWNER, ME, "owner");
    // The host's word about another person says nothing about this one.
    add_host_me(TEAM_MEMBER, SOMEONE, nullptr);
  }
  void TearDown() override { reset_registry_for_testing(); }

  // ?1 appears three times, so the id serves as id, name and part of the slug, which keeps each
  // slug distinct.
  static void add_space(const std::string& id, const std::string& kind) {
    db::run_statement(
        "INSERT INTO organizations (id, name, slug, kind) VALUES (?1, ?1, 'slug-' || ?1, ?2)",
        {id, kind});
  }
  static void add_member(const char* space, const char* user, const char* role,
                         const char* status) {
    db::run_statement(
        "INSERT INTO space_members (space_id, user_id, role, status) VALUES (?1, ?2, ?3, ?4)",
        {space, user, role, status});
  }
  // A null role is bound as SQL NULL through json(nullptr); login and checked_at are fixed values
  // the tests never read.
  static void add_host_me(const char* space, const char* user, const char* role) {
    db::run_statement(
        "INSERT INTO space_host_me (space_id, user_id, login, role, checked_at) "
        "VALUES (?1, ?2, 'login', ?3, '2026-01-01T00:00:00.000Z')",
        {space, user, role ? json(role) : json(nullptr)});
  }

  // Members are constructed before SetUp runs, so each test already has its own prepared folder
  // and database when the rows are added.
  test::TempAppData app_;
};

TEST_F(Spaces, GuardAdmitsOwnSpaceAndTeamsWithARole) {
  set_registry_context(ME);
  // An empty expected text means the guard accepted the space.
  const std::pair<std::string, std::string> cases[] = {
      {ME, ""},
      {TEAM_MEMBER, ""},
      {TEAM_READER, ""},  // the host's role counts without a member row
      {TEAM_OWNER, ""},
      {TEAM_NOT_UUID, ""},
      {TEAM_REMOVED, NOT_YOUR_SPACE_TEXT},
      {TEAM_DROPPED, NOT_YOUR_SPACE_TEXT},  // the host's "not listed" beats the active row
      {TEAM_STRANGER, NOT_YOUR_SPACE_TEXT},
      {SOMEONE, NOT_YOUR_SPACE_TEXT},  // another person's personal space
      {"no-such-space", NOT_YOUR_SPACE_TEXT},
      {std::string(ME) + " ", NOT_YOUR_SPACE_TEXT},  // compared byte for byte, untrimmed
      {"", NOT_YOUR_SPACE_TEXT},
  };
  for (const auto& [space, expected] : cases) {
    // Quotes the id so that the trailing-space and empty cases are visible in a failure message.
    SCOPED_TRACE("space: \"" + space + "\"");
    EXPECT_EQ(failure_of([&] { space_guard(space); }), expected);
  }
}

TEST_F(Spaces, GuardFollowsTheMembershipAsItChanges) {
  set_registry_context(ME);
  EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), "");
  // The guard reads the rows on each call. The removed status takes effect at once, and after the
  // delete nothing grants TEAM_MEMBER, since its only host row is about SOMEONE.
  db::run_statement("UPDATE space_members SET status = 'removed' WHERE space_id = ?1",
                    {TEAM_MEMBER});
  EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), NOT_YOUR_SPACE_TEXT);
  db::run_statement("DELETE FROM space_members WHERE space_id = ?1", {TEAM_MEMBER});
  EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), NOT_YOUR_SPACE_TEXT);
  // Signed in as someone else, the same computer's spaces are judged for that person.
  set_registry_context(SOMEONE);
  EXPECT_EQ(failure_of([] { space_guard(TEAM_STRANGER); }), "");
  // ME's personal space is open to ME only.
  EXPECT_EQ(failure_of([] { space_guard(ME); }), NOT_YOUR_SPACE_TEXT);
}

TEST_F(Spaces, GuardWithoutASignedInPerson) {
  // Signed out, even a personal space is refused, with its own text rather than
  // NOT_YOUR_SPACE_TEXT.
  EXPECT_EQ(failure_of([] { space_guard(ME); }), NO_ONE_SIGNED_IN_TEXT);
  EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), NO_ONE_SIGNED_IN_TEXT);
  set_registry_context(ME);
  // Clearing the context after setting it returns to the signed-out answer.
  set_registry_context(std::nullopt);
  EXPECT_EQ(failure_of([] { space_guard(ME); }), NO_ONE_SIGNED_IN_TEXT);
}

TEST_F(Spaces, GuardUnderAHeldDatabaseGuardRefusesInsteadOfDeadlocking) {
  set_registry_context(ME);
  // While the database guard is held, space_guard does not wait for it. The personal space, which
  // matches the signed-in id, still passes, and the team space is refused.
  db::run_with_database([](const db::DbGuard&) {
    EXPECT_EQ(failure_of([] { space_guard(ME); }), "");
    EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), NOT_YOUR_SPACE_TEXT);
    // signed_in_space_dir instead reports the nested access as a Database error.
    EXPECT_EQ(failure_of([] { signed_in_space_dir("/data", TEAM_MEMBER); }),
              std::string("Database error: ") + db::NESTED_ACCESS_TEXT);
  });
}

TEST_F(Spaces, RoleComesFromTheHostFirstThenTheActiveMemberRow) {
  // Each case is space, person and expected role. A host role decides first, a host row with a
  // null role gives no role, and otherwise only an active member row counts.
  const std::tuple<const char*, const char*, std::optional<SpaceRole>> cases[] = {
      {TEAM_MEMBER, ME, SpaceRole::Member},       {TEAM_OWNER, ME, SpaceRole::Owner},
      {TEAM_READER, ME, SpaceRole::Reader},       {TEAM_DROPPED, ME, std::nullopt},
      {TEAM_REMOVED, ME, std::nullopt},           {TEAM_STRANGER, ME, std::nullopt},
      {TEAM_STRANGER, SOMEONE, SpaceRole::Owner}, {TEAM_MEMBER, SOMEONE, std::nullopt},
  };
  // space_role takes the held guard, so all cases run inside one run_with_database call.
  db::run_with_database([&](const db::DbGuard& c) {
    for (const auto& [space, user, expected] : cases) {
      SCOPED_TRACE(std::string(space) + " / " + user);
      EXPECT_EQ(space_role(c, space, user), expected);
    }
  });
}

TEST(SpaceRoles, RoleTextsAreExact) {
  const std::pair<const char*, std::optional<SpaceRole>> cases[] = {
      {"owner", SpaceRole::Owner}, {"member", SpaceRole::Member}, {"reader", SpaceRole::Reader},
      {"Owner", std::nullopt},     {"owner ", std::nullopt},      {"", std::nullopt},
      {"admin", std::nullopt},
  };
  // Role names match byte for byte: neither a different case nor a trailing space is accepted.
  for (const auto& [text, expected] : cases) EXPECT_EQ(role_name_index(text), expected) << text;
  // The numeric values are pinned too, so the order Owner, Member, Reader cannot change unnoticed.
  EXPECT_EQ(static_cast<int>(SpaceRole::Owner), 0);
  EXPECT_EQ(static_cast<int>(SpaceRole::Member), 1);
  EXPECT_EQ(static_cast<int>(SpaceRole::Reader), 2);
}

TEST_F(Spaces, TeamTestAndWorkspaceKey) {
  db::run_with_database([](const db::DbGuard& c) {
    EXPECT_TRUE(is_team_space(c, TEAM_MEMBER));
    EXPECT_FALSE(is_team_space(c, ME));
    EXPECT_FALSE(is_team_space(c, "no-such-space"));
    // Personal and unknown spaces share the plain key; a team's key is suffixed with '@' and its
    // id.
    EXPECT_EQ(workspace_scope_key(c, ME), "workspace");
    EXPECT_EQ(workspace_scope_key(c, "no-such-space"), "workspace");
    const std::string team_key = workspace_scope_key(c, TEAM_MEMBER);
    EXPECT_EQ(team_key, std::string("workspace@") + TEAM_MEMBER);
    // 46 is the 9 characters of "workspace", plus 1 for '@', plus the 36-character id.
    EXPECT_EQ(team_key.size(), 46u);
  });
}

TEST(SpacesOnABrokenDatabase, FailuresReadAsNoTeamNoRoleAndThePersonalKey) {
  sqlite3* raw = nullptr;
  // A connection with no tables, so every lookup the space functions make fails.
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);  // no tables at all
  db::DbGuard c = db::db_lock();
  // The raw connection is stored in the shared holder under its lock, so the space functions see
  // it in place of the app's database.
  c.store(raw);
  EXPECT_FALSE(is_team_space(c, TEAM_MEMBER));
  EXPECT_EQ(space_role(c, TEAM_MEMBER, ME), std::nullopt);
  EXPECT_EQ(workspace_scope_key(c, TEAM_MEMBER), "workspace");
  // Empties the holder before c is released, so later tests find no pointer to this connection.
  c.store(nullptr);
}

TEST_F(Spaces, SignedInSpaceDirFindsTheKindInTheDatabase) {
  const std::filesystem::path data = app_.app_dir();
  // A personal space maps to the shared sync folder itself.
  SpaceFolder personal = signed_in_space_dir(data, ME);
  EXPECT_EQ(personal.space_id, ME);
  EXPECT_EQ(personal.dir, data / "sync");
  EXPECT_FALSE(personal.is_team);

  SpaceFolder team = signed_in_space_dir(data, TEAM_READER);
  EXPECT_EQ(team.dir, data / "sync" / "spaces" / TEAM_READER);  // case kept
  EXPECT_TRUE(team.is_team);

  // An unknown id is the personal folder, with the id as given.
  SpaceFolder unknown = signed_in_space_dir(data, " unknown ");
  EXPECT_EQ(unknown.space_id, " unknown ");
  EXPECT_EQ(unknown.dir, data / "sync");
  EXPECT_FALSE(unknown.is_team);

  // A team in the database whose id is not a UUID gets no folder.
  EXPECT_EQ(failure_of([&] { signed_in_space_dir(data, TEAM_NOT_UUID); }), NOT_A_TEAM_SPACE_TEXT);
  // Blank ids, including whitespace-only ones and an ideographic space, read as no one signed in.
  for (const char* blank : {"", "   ", "\t\n", "\u3000"})
    EXPECT_EQ(failure_of([&] { signed_in_space_dir(data, blank); }), NO_ONE_SIGNED_IN_TEXT);
  // Nothing is created on disk.
  EXPECT_FALSE(std::filesystem::exists(data / "sync"));
}

TEST_F(Spaces, WithAnEmptyHolderOnlyThePersonalSpacePasses) {
  set_registry_context(ME);
  // An empty holder stands for a database that is not open.
  db::db_lock().store(nullptr);
  EXPECT_EQ(failure_of([] { space_guard(ME); }), "");
  // Without a database a team cannot be confirmed, so only the personal space passes.
  EXPECT_EQ(failure_of([] { space_guard(TEAM_MEMBER); }), NOT_YOUR_SPACE_TEXT);
  // signed_in_space_dir needs the database even for ME and reports it as not initialized.
  EXPECT_EQ(failure_of([] { signed_in_space_dir("/data", ME); }),
            std::string("Database error: ") + db::NOT_INITIALIZED_TEXT);
}

TEST(SpaceSyncDir, NamesTheFolderOfEachSpace) {
  const std::filesystem::path data = "/home/u/.local/share/com.orvu.app";
  struct Case {
    std::string id;
    bool is_team;
    std::string dir;  // empty: "Not a team space"
  };
  // For a personal space the folder ignores the id. A team id must be a UUID in either letter
  // case, so traversal text, braces, short ids and other names are refused.
  const Case cases[] = {
      {"user-1", false, "/home/u/.local/share/com.orvu.app/sync"},
      // A personal space never picks a folder of its own, whatever its id says.
      {"../../etc", false, "/home/u/.local/share/com.orvu.app/sync"},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b", true,
       "/home/u/.local/share/com.orvu.app/sync/spaces/0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"0F6E2A1C-3B4D-4E5F-8A9B-0C1D2E3F4A5B", true,
       "/home/u/.local/share/com.orvu.app/sync/spaces/0F6E2A1C-3B4D-4E5F-8A9B-0C1D2E3F4A5B"},
      {"../name", true, ""},
      {"user-1", true, ""},
      {"", true, ""},
      {"{0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", true, ""},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.is_team ? " (team)" : " (personal)"));
    // An empty dir marks a case that is expected to be refused.
    if (c.dir.empty()) {
      EXPECT_EQ(failure_of([&] { space_sync_dir(data, c.id, c.is_team); }), NOT_A_TEAM_SPACE_TEXT);
      continue;
    }
    const SpaceFolder folder = space_sync_dir(data, c.id, c.is_team);
    // space_id echoes the id as given, upper case included.
    EXPECT_EQ(folder.space_id, c.id);
    EXPECT_EQ(folder.dir, std::filesystem::path(c.dir));
    EXPECT_EQ(folder.is_team, c.is_team);
  }
}

TEST(SpaceIds, CanonicalUuidTexts) {
  // Only the length of 36, the hyphen positions and the hex digits decide the result.
  const std::pair<std::string, bool> cases[] = {
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"0F6E2A1C-3B4D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {"00000000-0000-0000-0000-000000000000", true},   // version and variant unchecked
      {"0f6e2a1c3-b4d-4e5f-8a9b-0c1d2e3f4a5b", false},  // '-' at 9, not 8
      {"{0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", false},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5", false},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5bc", false},
      {"0f6e2a1g-3b4d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a-b", false},
      {"0f6e2a1c+3b4d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"0f6e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4aé", false},  // 36 bytes, not hex
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_uuid(text), expected) << text;
}

}  // namespace
}  // namespace orvu::core
