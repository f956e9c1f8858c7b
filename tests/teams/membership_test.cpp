// Membership rows: who may leave (with the texts the person reads), and the stamps that make a
// leave or its undoing win on every member's computer.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "team_fixture.hpp"
#include "teams/membership.hpp"

namespace orvu::teams::test {
namespace {

using orvu::test::sql_run;

// Tests the membership rules: the refusal texts last_owner_check returns, and the stamps that
// remove_space_member, member_updated_at and reactivate_member write. Membership adds the team,
// and with_db runs each call inside a database guard. The stamp tests put rows in the far future
// to show that a removal or reactivation is stamped one millisecond past the existing stamp
// instead of at the given time. MemberFiles checks the helpers that read a member-file list
// directly.
class Membership : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
  }
  template <class Work>
  static auto with_db(Work work) {
    return db::run_with_database(work);
  }
};

TEST_F(Membership, LastOwnerCheckTable) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, const char*>> rows;  // user, role, status
    // nullopt means the leave is allowed.
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"no row", {}, "You are not a member of Etch."},
      {"removed", {{"me", "member", "removed"}}, "You are no longer in Etch."},
      {"only member, an owner",
       {{"me", "owner", "active"}, {"gone", "owner", "removed"}},
       "You are the only member of Etch. Invite someone and make them an owner first, then "
       "leave."},
      {"last one, a member",
       {{"me", "member", "active"}},
       "You are the last one in Etch, so there is no team to leave. Its data stays on this "
       "computer."},
      {"only owner among members",
       {{"me", "owner", "active"}, {"ann", "member", "active"}, {"bob", "owner", "removed"}},
       "You are the only owner of Etch. Make someone else an owner first, then leave."},
      {"another owner", {{"me", "owner", "active"}, {"ann", "owner", "active"}}, std::nullopt},
      {"a member among others",
       {{"me", "member", "active"}, {"ann", "owner", "active"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table so no rows carry over between cases.
    sql_run("DELETE FROM space_members");
    for (const auto& [user, role, status] : c.rows) add_member(TEAM, user, role, status);
    // Only active rows count: a removed owner neither stops the person from being the only member
    // nor counts as another owner.
    EXPECT_EQ(with_db([](const db::DbGuard& db) { return last_owner_check(db, TEAM, ME); }),
              c.refusal)
        << c.name;
  }
  try {
    // The personal space id throws an error instead of returning a refusal.
    with_db([](const db::DbGuard& db) { return last_owner_check(db, "me", ME); });
    FAIL() << "the personal space is no team space";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "That is not a team space.");
  }
}

TEST_F(Membership, RemovalStampsLaterThanAFutureRowAndForgetsTheHostsWord) {
  add_member(TEAM, ME, "owner");
  // The future stamp forces the removal's updated_at to one millisecond past it, not to the given
  // removal time, which goes into left_at.
  sql_run("UPDATE space_members SET updated_at = '2999-01-01T00:00:00.000Z'");
  sql_run(
      "INSERT INTO space_host_me (space_id, user_id, login, role, checked_at) VALUES (?1, 'me', "
      "'me-gh', 'owner', 'x')",
      {TEAM});
  const MemberRow before = with_db([](const db::DbGuard& db) {
    return remove_space_member(db, TEAM, ME, "2026-05-01T10:00:00.000Z");
  });
  // remove_space_member returns the row as it was before the removal.
  EXPECT_EQ(before.role, "owner");
  EXPECT_EQ(before.status, "active");
  const auto row = member(TEAM, ME);
  EXPECT_EQ(row[1], "removed");
  EXPECT_EQ(row[2], "2026-05-01T10:00:00.000Z");
  EXPECT_EQ(row[3], "2999-01-01T00:00:00.001Z");
  // The removal also deletes the person's host entry.
  EXPECT_TRUE(orvu::test::sql_rows("SELECT 1 FROM space_host_me").empty());

  try {
    // A user without a row throws, and no row is created for them.
    with_db([](const db::DbGuard& db) { return remove_space_member(db, TEAM, "stranger", "t"); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "You are not a member of this team space.");
  }
  EXPECT_TRUE(
      orvu::test::sql_rows("SELECT 1 FROM space_members WHERE user_id = 'stranger'").empty());
}

TEST_F(Membership, UnreadableStampGivesNow) {
  add_member(TEAM, ME, "member");
  // An unparsable updated_at makes member_updated_at fall back to the clock, fixed here and reset
  // right after the call.
  sql_run("UPDATE space_members SET updated_at = 'yesterday'");
  core::set_clock_for_testing([] { return *core::parse_time_ms("2026-06-01T00:00:00.000Z"); });
  const std::string stamp =
      with_db([](const db::DbGuard& db) { return db::member_updated_at(db, TEAM, ME); });
  core::set_clock_for_testing(nullptr);
  EXPECT_EQ(stamp, "2026-06-01T00:00:00.000Z");
}

TEST_F(Membership, ReactivationComesAfterALeaveInTheFuture) {
  add_member(TEAM, ME, "member", "removed");
  sql_run("UPDATE space_members SET left_at = '2999-01-01T00:00:00.000Z'");
  with_db([](const db::DbGuard& db) {
    // Reactivating at the same time as the future left_at still lands after it: left_at is
    // cleared, the fifth column is set one millisecond later and updated_at sorts later still.
    reactivate_member(db, TEAM, ME, "owner", "2999-01-01T00:00:00.000Z");
  });
  const auto row = member(TEAM, ME);
  EXPECT_EQ(row[0], "owner");
  EXPECT_EQ(row[1], "active");
  EXPECT_TRUE(row[2].is_null());
  EXPECT_EQ(row[4], "2999-01-01T00:00:00.001Z");
  EXPECT_GT(row[3].get<std::string>(), "2999-01-01T00:00:00.000Z");
}

TEST(MemberFiles, Tests) {
  auto file = [](std::string user, std::string role, std::string status) {
    syncfmt::MemberFile f;
    f.user_id = std::move(user);
    f.role = std::move(role);
    f.status = std::move(status);
    return f;
  };
  const std::vector<syncfmt::MemberFile> files = {file("me", "owner", "active"),
                                                  file("ann", "owner", "removed"),
                                                  file("bob", "member", "active")};
  // me has no other active owner because the other owner is removed; ann has me; a null list gives
  // false.
  EXPECT_TRUE(no_other_active_owner(&files, "me"));
  EXPECT_FALSE(no_other_active_owner(&files, "ann"));
  EXPECT_FALSE(no_other_active_owner(nullptr, "me"));
  EXPECT_EQ(find_member_file(&files, "bob"), &files[2]);
  // Lookups match user ids exactly, including letter case.
  EXPECT_EQ(find_member_file(&files, "Bob"), nullptr);
  EXPECT_TRUE(member_file_removed(find_member_file(&files, "ann")));
  // member_file_can_write returns null for a removed entry and the entry itself for an active one.
  EXPECT_EQ(member_file_can_write(find_member_file(&files, "ann")), nullptr);
  EXPECT_EQ(member_file_can_write(&files[2]), &files[2]);
}

}  // namespace
}  // namespace orvu::teams::test
