// The leave steps: the pre-check's table with a scripted team port on a real database, the
// membership removal, and the `leaving` marker read line by line.
#include "hosts/leave.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "hosts/team_spaces.hpp"
#include "support/app_fixture.hpp"

namespace orvu::hosts {
namespace {

// Drives leave_precheck, leave_remove_membership and the leaving-marker reader. ScriptedTeam is
// installed as the team port through set_team_spaces: it reports no other active member, moves
// nothing, counts last-owner checks and answers them with refusal, or throws when fail is set. It
// records each removal as "space user when", except for user "stranger", which throws the
// not-a-member error. The fixture seeds three team spaces: listed has a host listing time,
// me-listed only a host row for user u, and plain neither. precheck starts from host_listed true
// and a stale refusal, so the assertions show that leave_precheck overwrites both.
class ScriptedTeam : public TeamSpaces {
 public:
  std::optional<std::string> refusal;
  bool fail = false;
  int owner_checks = 0;
  std::vector<std::string> removed;
  bool other_local_member_active(const db::DbGuard&, std::string_view, std::string_view) override {
    return false;
  }
  void return_own_chats(const db::DbGuard&, std::string_view, std::string_view) override {}
  std::vector<std::filesystem::path> take_space_off_computer(const db::DbGuard&,
                                                             const std::filesystem::path&,
                                                             std::string_view,
                                                             std::string_view) override {
    return {};
  }
  std::optional<std::string> last_owner_check(const db::DbGuard&, std::string_view,
                                              std::string_view) override {
    ++owner_checks;
    if (fail) throw AppError::other("database is locked");
    return refusal;
  }
  MembershipRow remove_space_member(const db::DbGuard&, std::string_view space,
                                    std::string_view user, std::string_view when) override {
    if (user == "stranger") throw AppError::other("You are not a member of this team space.");
    removed.push_back(std::string(space) + " " + std::string(user) + " " + std::string(when));
    return {};
  }
};

class Leave : public ::testing::Test {
 protected:
  void SetUp() override {
    set_team_spaces(team_);
    db::run_with_database([](const db::DbGuard& db) {
      db::run_sql_batch(db,
                        "INSERT INTO organizations (id, name, slug, kind, host_members_at) VALUES "
                        "('listed', 'L', 'l', 'team', '2026-01-01T00:00:00.000Z'),"
                        "('me-listed', 'M', 'm', 'team', NULL),"
                        "('plain', 'P', 'p', 'team', NULL);"
                        "INSERT INTO space_host_me (space_id, user_id, login, role, checked_at) "
                        "VALUES ('me-listed', 'u', 'u', 'member', '2026-01-01T00:00:00.000Z');");
    });
  }
  void TearDown() override { set_team_spaces(nullptr); }
  LeavePrecheck precheck(const std::string& space, const std::string& remote) {
    LeavePrecheck out;
    out.host_listed = true;
    out.refusal = "left over";
    db::run_with_database(
        [&](const db::DbGuard& db) { leave_precheck(db, space, "u", remote, out); });
    return out;
  }
  test::TempAppData app_;
  std::shared_ptr<ScriptedTeam> team_ = std::make_shared<ScriptedTeam>();
};

TEST_F(Leave, PrecheckTable) {
  team_->refusal = "You are the only owner of P. Make someone else an owner first, then leave.";
  struct Case {
    const char* space;
    const char* remote;
    bool listed;
    bool refused;
  };
  // Host-listed spaces never reach the owner check, nor do ssh remotes, local paths or unknown
  // spaces. The check runs for plain with an http remote, matched after leading spaces and without
  // regard to case.
  const Case cases[] = {
      {"listed", "https://github.com/t/r", true, false},
      {"me-listed", "https://github.com/t/r", true, false},
      {"plain", "ssh://git@github.com/t/r", false, false},
      {"plain", "/srv/shared/team", false, false},
      {"missing", "/srv/shared/team", false, false},
      {"plain", "   HTTP://gitlab.example/t/r", false, true},
  };
  for (const auto& c : cases) {
    team_->owner_checks = 0;
    const LeavePrecheck out = precheck(c.space, c.remote);
    EXPECT_EQ(out.host_listed, c.listed) << c.space << " " << c.remote;
    EXPECT_EQ(out.refusal.has_value(), c.refused) << c.space << " " << c.remote;
    // The port is asked exactly once when a refusal is expected, and never otherwise.
    EXPECT_EQ(team_->owner_checks, c.refused ? 1 : 0);
  }
  team_->refusal.reset();
  // With the port returning no refusal, an https remote passes the precheck.
  EXPECT_EQ(precheck("plain", "https://x/t/r").refusal, std::nullopt);
}

// A failing owner check propagates out of leave_precheck. out stays at a default LeavePrecheck's
// values, which the next two lines check.
TEST_F(Leave, OwnerCheckErrorPassesThrough) {
  team_->fail = true;
  LeavePrecheck out;
  EXPECT_THROW(db::run_with_database([&](const db::DbGuard& db) {
                 leave_precheck(db, "plain", "u", "https://x/t/r", out);
               }),
               AppError);
  EXPECT_FALSE(out.host_listed);
  EXPECT_EQ(out.refusal, std::nullopt);
}

// The removal is handed to the port with the space, user and time unchanged.
TEST_F(Leave, MembershipRemoval) {
  db::run_with_database([](const db::DbGuard& db) {
    leave_remove_membership(db, "listed", "u", "2026-02-01T00:00:00.000Z");
  });
  EXPECT_EQ(team_->removed, std::vector<std::string>{"listed u 2026-02-01T00:00:00.000Z"});
  // The port's error text reaches the caller unchanged. FAIL marks the case where no error was
  // thrown.
  try {
    db::run_with_database([](const db::DbGuard& db) {
      leave_remove_membership(db, "listed", "stranger", "2026-02-01T00:00:00.000Z");
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "You are not a member of this team space.");
  }
}

// The reader takes the first two non-blank lines. It trims CR and Unicode spaces such as no-break
// space, NEL and em space, and ignores any third line. No first line gives nothing, and a line of
// invalid UTF-8 makes the whole file read as nothing.
TEST(LeavingMarker, LinesTable) {
  using Marker = std::optional<std::pair<std::string, std::optional<std::string>>>;
  const std::pair<std::string, Marker> cases[] = {
      {"2026-01-01T00:00:00.000Z\nuser-1\n", Marker{{"2026-01-01T00:00:00.000Z", "user-1"}}},
      {"2026-01-01T00:00:00.000Z\r\nuser-1\r\n", Marker{{"2026-01-01T00:00:00.000Z", "user-1"}}},
      {"\n  \n\t  2026-01-01T00:00:00.000Z  \n\n user-1",
       Marker{{"2026-01-01T00:00:00.000Z", "user-1"}}},
      {"2026-01-01T00:00:00.000Z\n", Marker{{"2026-01-01T00:00:00.000Z", std::nullopt}}},
      {"a\nb\nc\n", Marker{{"a", "b"}}},
      {"\u00a0time\u0085\n\u2003\n", Marker{{"time", std::nullopt}}},
      {"", std::nullopt},
      {" \n\t\r\n \u00a0", std::nullopt},
      {"time\n\xff\n", std::nullopt},
  };
  test::TempDir dir;
  for (const auto& [content, want] : cases) {
    test::write_file(dir.path() / LEAVING_MARKER_FILE, content);
    EXPECT_EQ(read_text_file_opt(dir.path() / LEAVING_MARKER_FILE), want) << content;
  }
  // A missing file and a directory both read as nothing rather than throwing.
  EXPECT_EQ(read_text_file_opt(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_text_file_opt(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace orvu::hosts
