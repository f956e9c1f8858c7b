// The host's member list as each team sync records it: the cache the members panel shows, what
// the host said about the signed-in person, and that person's membership row.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "hosts/host_rest.hpp"
#include "team_fixture.hpp"

namespace orvu::teams::test {
namespace {

using core::SpaceRole;
using nlohmann::json;
using orvu::test::sql_rows;
using orvu::test::sql_run;

// Tests how record_host_members turns one host listing into local rows: the cached member list,
// the signed-in person's entry in space_host_me, and their space_members role and status. record
// runs it inside a database guard for the team. listing and refused build either a member list or
// a no-access refusal, with only the person's own host role varying. cache, me_on_host and flags
// read back the outcomes; flags reports whether a listing time is set and whether the cache is
// marked stale.
class HostMembers : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    add_team(TEAM, "Etch");
  }
  static hosts::HostListing record(const hosts::HostPeople& people,
                                   std::optional<std::string> person = std::string(ME)) {
    return db::run_with_database([&](const db::DbGuard& db) {
      return hosts::team_spaces().record_host_members(db, TEAM, person, people);
    });
  }
  static hosts::HostPeople listing(std::optional<SpaceRole> my_role) {
    hosts::HostPeople people;
    // me pairs the person's host login with their role there; a nullopt role means the host no
    // longer lists them.
    people.me = {"me-gh", my_role};
    // The list names the person a reader whatever me says; the person's local role follows me, as
    // the owner step in the first test shows.
    people.members = std::vector<hosts::HostMember>{{"ann-gh", "Ann", SpaceRole::Owner},
                                                    {"me-gh", "Me", SpaceRole::Reader}};
    return people;
  }
  static hosts::HostPeople refused(std::optional<SpaceRole> my_role) {
    hosts::HostPeople people;
    people.me = {"me-gh", my_role};
    hosts::HostAccessError no_access;
    no_access.kind = hosts::HostAccessError::Kind::NoAccess;
    no_access.host = "github.com";
    no_access.project = "t/etch";
    // members holds either a list or an access error, so this assignment replaces the list.
    people.members = no_access;
    return people;
  }
  static json cache() {
    return sql_rows("SELECT login, display_name, role FROM space_host_members ORDER BY login");
  }
  static json me_on_host() {
    return sql_rows("SELECT login, role FROM space_host_me WHERE user_id = 'me'");
  }
  static json flags() {
    // SQLite returns the comparison as 0 or 1, which is why the tests compare against [1,0] or
    // [1,1].
    return sql_rows(
        "SELECT host_members_at IS NOT NULL, host_members_stale FROM organizations "
        "WHERE id = ?1",
        {TEAM})[0];
  }
};

TEST_F(HostMembers, AListedReaderIsAMemberHereAndAReaderOnTheHost) {
  const hosts::HostListing result = record(listing(SpaceRole::Reader));
  EXPECT_EQ(result.listed, 2u);
  EXPECT_FALSE(result.stale);
  EXPECT_EQ(cache(), json::parse(R"([["ann-gh","Ann","owner"],["me-gh","Me","reader"]])"));
  EXPECT_EQ(me_on_host(), json::parse(R"([["me-gh","reader"]])"));
  // A host reader still becomes an active "member" here; only the host entry keeps the word
  // "reader".
  EXPECT_EQ(member(TEAM, ME)[0], "member");
  EXPECT_EQ(member(TEAM, ME)[1], "active");
  EXPECT_EQ(flags(), json::parse("[1,0]"));

  // Made an owner on the host: the row follows.
  record(listing(SpaceRole::Owner));
  EXPECT_EQ(member(TEAM, ME)[0], "owner");
}

TEST_F(HostMembers, ARefusalKeepsTheCacheAndMarksItStale) {
  record(listing(SpaceRole::Member));
  // A refusal lists nobody, yet the earlier cache survives, stale is set and the person stays
  // active.
  const hosts::HostListing result = record(refused(SpaceRole::Member));
  EXPECT_EQ(result.listed, 0u);
  EXPECT_TRUE(result.stale);
  EXPECT_EQ(cache().size(), 2u);
  EXPECT_EQ(flags(), json::parse("[1,1]"));
  EXPECT_EQ(member(TEAM, ME)[1], "active");

  // No longer listed: removed, but not as someone who left.
  record(refused(std::nullopt));
  // With a refusal and no host role, the row becomes removed while its third column, the one a
  // real leave fills, stays null; the host entry keeps the login with a null role.
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
  EXPECT_TRUE(member(TEAM, ME)[2].is_null());
  EXPECT_EQ(me_on_host(), json::parse(R"([["me-gh",null]])"));
}

TEST_F(HostMembers, SomeoneWhoLeftIsNotBroughtBack) {
  // A removed row with left_at set marks someone who left; a later listing must neither reactivate
  // them nor write a host entry, though the cache still fills.
  add_member(TEAM, ME, "member", "removed");
  sql_run("UPDATE space_members SET left_at = '2026-02-01T00:00:00.000Z'");
  record(listing(SpaceRole::Member));
  EXPECT_EQ(member(TEAM, ME)[1], "removed");
  EXPECT_TRUE(me_on_host().empty());
  EXPECT_EQ(cache().size(), 2u);
}

TEST_F(HostMembers, AFailedListingWritesNothing) {
  record(listing(SpaceRole::Member));
  hosts::HostPeople people;
  people.me = {"me-gh", std::nullopt};
  hosts::HostAccessError signed_out;
  signed_out.kind = hosts::HostAccessError::Kind::SignedOut;
  signed_out.host = "github.com";
  people.members = signed_out;
  // A signed-out error must throw instead of recording anything; the checks after the catch show
  // that nothing was overwritten.
  try {
    record(people);
    FAIL();
  } catch (const AppError& e) {
    // rfind at position 0 tests that the message starts with this prefix.
    EXPECT_EQ(e.display().rfind("The host did not list the team: ", 0), 0u) << e.display();
  }
  EXPECT_EQ(member(TEAM, ME)[1], "active");
  EXPECT_EQ(me_on_host(), json::parse(R"([["me-gh","member"]])"));
  EXPECT_EQ(cache().size(), 2u);
}

}  // namespace
}  // namespace orvu::teams::test
