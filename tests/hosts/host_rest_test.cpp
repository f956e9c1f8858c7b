// Host REST access against the stand-ins: the account's own role, member listings with their
// paging rules, the four failure kinds, hostile answers (not JSON, wrong types, huge pages,
// endless next pages), the redirect rule for requests that carry a token, and the freshness rule.
#include "hosts/host_rest.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

using core::SpaceRole;
using nlohmann::json;

json people(int from, int count, const std::string& role = "write") {
  json page = json::array();
  for (int i = from; i < from + count; ++i)
    page.push_back(
        {{"login", "user" + std::to_string(1000 + i)}, {"name", ""}, {"role_name", role}});
  return page;
}

// Every test starts with token ghp_t known as account "me", repository o/r answering, and me
// holding the admin role, which the listing reports as Owner.
class GitHubHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_host_settings_for_testing(github_.settings());
    github_.add_account("ghp_t", "me");
    github_.reply("GET", "/repos/o/r", 200, R"({"full_name":"o/r"})");
    github_.reply("GET", "/repos/o/r/collaborators/me/permission", 200, R"({"role_name":"admin"})");
  }
  void TearDown() override { set_host_settings_for_testing(std::nullopt); }
  TeamHost host() const { return GitHubHost{github_api_base(), "o", "r"}; }
  // Installs a handler that answers each collaborators request with page(n), where n is the
  // request's page parameter; std::stoi throws if that parameter is not a number.
  void pages(std::function<json(int)> page) {
    github_.on("GET", "/repos/o/r/collaborators",
               [page](const httplib::Request& req, httplib::Response& res) {
                 res.set_content(page(std::stoi(req.get_param_value("page"))).dump(),
                                 "application/json");
               });
  }
  // How many collaborator pages were fetched.
  std::size_t page_requests() { return github_.count("GET", "/repos/o/r/collaborators"); }
  test::GitHubStandIn github_;
};

TEST_F(GitHubHostTest, RoleTable) {
  // Role names are matched as text only: the null and number entries show that a non-string value
  // gives no role rather than an error.
  const std::pair<json, std::optional<SpaceRole>> cases[] = {
      {"admin", SpaceRole::Owner},  {"maintain", SpaceRole::Owner},
      {"write", SpaceRole::Member}, {"triage", SpaceRole::Reader},
      {"read", SpaceRole::Reader},  {"custom-auditor", std::nullopt},
      {nullptr, std::nullopt},      {5, std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(github_role(name), want) << name;
  // The table pins the boundaries: 40 and 50 give Owner, 30 and 39 Member, 5 and 10 Reader, and 4,
  // 0 and negatives nothing. The string "30" and the float 30.0 give nothing, so only a JSON
  // integer counts.
  const std::pair<json, std::optional<SpaceRole>> levels[] = {
      {50, SpaceRole::Owner},  {40, SpaceRole::Owner},  {39, SpaceRole::Member},
      {30, SpaceRole::Member}, {10, SpaceRole::Reader}, {5, SpaceRole::Reader},
      {4, std::nullopt},       {0, std::nullopt},       {-30, std::nullopt},
      {"30", std::nullopt},    {30.0, std::nullopt},
  };
  for (const auto& [level, want] : levels) EXPECT_EQ(gitlab_role(level), want) << level;
  EXPECT_EQ(host_role_text(SpaceRole::Reader), "reader");
  EXPECT_EQ(host_role_text(std::nullopt), std::nullopt);
}

// A full page of 100 cannot show that it is the last, so page two is requested even though page
// one held everyone; the empty page two ends the walk.
TEST_F(GitHubHostTest, ExactlyOneHundredAsksForPageTwo) {
  pages([](int page) { return page == 1 ? people(0, 100) : json::array(); });
  HostPeople p = list_host_people(host(), "ghp_t");
  EXPECT_EQ(p.me, (HostAccount{"me", SpaceRole::Owner}));
  ASSERT_TRUE(std::holds_alternative<std::vector<HostMember>>(p.members));
  EXPECT_EQ(std::get<std::vector<HostMember>>(p.members).size(), 100u);
  EXPECT_EQ(page_requests(), 2u);
  EXPECT_EQ(github_.requests().back().query, "per_page=100&page=2");

  github_.clear_requests();
  // With 99 people on a page, the listing stops after a single collaborators request, because a
  // short page is the last one.
  pages([](int) { return people(0, 99); });
  list_host_people(host(), "ghp_t");
  EXPECT_EQ(page_requests(), 1u);
  // Every recorded request, the account and permission lookups included, carries the bearer token
  // and GitHub's JSON media type.
  for (const auto& r : github_.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer ghp_t");
    EXPECT_EQ(r.headers.at("accept"), "application/vnd.github+json");
  }
}

// Page 1 holds 97 generated people plus Zed, ann and an empty login, exactly 100 entries, so page
// 2 is fetched as well.
TEST_F(GitHubHostTest, MembersAreSortedDedupedAndFiltered) {
  pages([](int page) {
    if (page == 1) {
      json p = people(0, 97);
      p.push_back({{"login", "Zed"}, {"name", "   "}, {"role_name", "read"}});
      p.push_back({{"login", "ann"}, {"name", " Ann "}, {"role_name", "maintain"}});
      p.push_back({{"login", ""}, {"role_name", "admin"}});
      return p;
    }
    json p = json::array({{{"login", "ann"}, {"name", "second"}, {"role_name", "read"}},
                          {{"login", "odd"}, {"role_name", "custom"}},
                          "not an object",
                          {{"login", 5}, {"role_name", "admin"}},
                          {{"login", "bob"}}});
    return p;
  });
  HostPeople p = list_host_people(host(), "ghp_t");
  const auto& members = std::get<std::vector<HostMember>>(p.members);
  // 99 is the 97 generated people plus Zed and ann. The empty login, the second ann, the unknown
  // role, the non-object, the numeric login and the entry without a role are all dropped.
  ASSERT_EQ(members.size(), 99u);
  // Zed's name of only spaces falls back to the login.
  EXPECT_EQ(members[0], (HostMember{"Zed", "Zed", SpaceRole::Reader}));  // upper case first
  // The first ann, from page 1, wins over the page 2 duplicate. Her name keeps its spaces, since
  // only a blank name is replaced.
  EXPECT_EQ(members[1], (HostMember{"ann", " Ann ", SpaceRole::Owner}));
  EXPECT_EQ(members[2].login, "user1000");
}

TEST_F(GitHubHostTest, FailureKinds) {
  // No permission entry: the account has no role, the listing still runs.
  github_.reply("GET", "/repos/o/r/collaborators/me/permission", 404, "{}");
  pages([](int) { return people(0, 1); });
  HostPeople p = list_host_people(host(), "ghp_t");
  EXPECT_EQ(p.me, (HostAccount{"me", std::nullopt}));

  // Returns the display text of the AppError that the listing throws, so each kind's user-facing
  // message can be compared; a listing that returns normally yields "no error".
  auto listing_error = [&](const std::string& token) {
    try {
      list_host_people(host(), token);
    } catch (const AppError& e) {
      return e.display();
    }
    return std::string("no error");
  };
  // A 404 on the repository itself is the no-access kind, unlike the 404 on the permission entry
  // above, which only left the role empty.
  github_.reply("GET", "/repos/o/r", 404, "{}");
  EXPECT_EQ(listing_error("ghp_t"),
            "Could not open o/r on " + github_web_host() +
                " (no access). Ask your administrator for access to this project, then try again.");
  EXPECT_EQ(listing_error("ghp_unknown"),
            "Needs your sign-in: " + github_web_host() + " no longer accepts the stored one.");
  // A 200 whose login is empty is not an account, so it falls to the status-only message, the same
  // form that a 502 gives.
  github_.reply("GET", "/user", 200, R"({"login":""})");
  EXPECT_EQ(listing_error("ghp_t"), github_web_host() + " answered 200.");
  github_.reply("GET", "/user", 502, "bad gateway");
  EXPECT_EQ(listing_error("ghp_t"), github_web_host() + " answered 502.");

  // Port 1 on the loopback address is not expected to accept connections, so this gives the
  // unreachable kind. Only the prefix is checked because the rest comes from the connection error.
  HostSettings s = github_.settings();
  s.github_api_base = "https://127.0.0.1:1";
  set_host_settings_for_testing(s);
  const std::string unreachable = listing_error("ghp_t");
  EXPECT_EQ(unreachable.rfind("Could not reach " + github_web_host() + ": ", 0), 0u) << unreachable;

  // The debug form names the kind, host and status only.
  HostAccessError e{HostAccessError::Kind::Other, "h", "", "", 418};
  EXPECT_EQ(e.debug(), "Other { host: \"h\", status: 418 }");
}

// The second handler below takes over the collaborators path. Its 403 on page 2 turns the whole
// member listing into a NoAccess error, and the 100 people from page 1 are discarded, while the
// listing itself still returns.
TEST_F(GitHubHostTest, PageFailureDropsThePeopleGathered) {
  pages([](int page) { return page == 1 ? people(0, 100) : json::array(); });
  github_.on("GET", "/repos/o/r/collaborators",
             [](const httplib::Request& req, httplib::Response& res) {
               if (req.get_param_value("page") == "2") {
                 res.status = 403;
                 res.set_content("{}", "application/json");
                 return;
               }
               res.set_content(people(0, 100).dump(), "application/json");
             });
  HostPeople p = list_host_people(host(), "ghp_t");
  ASSERT_TRUE(std::holds_alternative<HostAccessError>(p.members));
  EXPECT_EQ(std::get<HostAccessError>(p.members).kind, HostAccessError::Kind::NoAccess);
}

// Bodies that do not parse, or parse to anything but an array of member objects, give an empty
// member list rather than an error. This includes nesting 5000 levels deep.
TEST_F(GitHubHostTest, HostileAnswers) {
  // Just over 9 MiB of whitespace inside brackets: valid JSON, but above the 8 MiB limit that the
  // message names.
  const std::string huge = "[" + std::string(9 * 1024 * 1024, ' ') + "]";
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> bodies = {"<html>", R"({"login":"x"})", "[1,2,3]", deep, "null"};
  for (const auto& body : bodies) {
    github_.reply("GET", "/repos/o/r/collaborators", 200, body);
    HostPeople p = list_host_people(host(), "ghp_t");
    ASSERT_TRUE(std::holds_alternative<std::vector<HostMember>>(p.members)) << body.substr(0, 20);
    EXPECT_TRUE(std::get<std::vector<HostMember>>(p.members).empty());
  }
  // Of the bad answers here, only the size limit is a failure, and it is reported as the
  // unreachable kind.
  github_.reply("GET", "/repos/o/r/collaborators", 200, huge);
  HostPeople p = list_host_people(host(), "ghp_t");
  ASSERT_TRUE(std::holds_alternative<HostAccessError>(p.members));
  EXPECT_EQ(std::get<HostAccessError>(p.members).message(),
            "Could not reach " + github_web_host() + ": the answer is larger than 8 MiB");
}

// A 302 to another server is not followed: the redirect status itself becomes the failure, and the
// other server never sees a request, so the bearer token never reaches it.
TEST_F(GitHubHostTest, TokenNeverFollowsARedirectElsewhere) {
  test::GitHubStandIn elsewhere;
  github_.reply("GET", "/user", 302, "", {{"Location", elsewhere.base("localhost") + "/user"}});
  auto role = host_own_role(host(), "ghp_t");
  ASSERT_TRUE(std::holds_alternative<HostAccessError>(role));
  EXPECT_EQ(std::get<HostAccessError>(role).message(), github_web_host() + " answered 302.");
  EXPECT_TRUE(elsewhere.requests().empty());

  // To plain http on the same host and port: not followed either.
  github_.reply("GET", "/user", 307, "", {{"Location", "http://" + github_web_host() + "/user"}});
  host_own_role(host(), "ghp_t");
  // Two /user requests in total, the 302 and this 307, and neither was followed.
  EXPECT_EQ(github_.count("GET", "/user"), 2u);

  // The same origin over https is followed.
  github_.reply("GET", "/user", 301, "", {{"Location", "/moved-user"}});
  github_.reply("GET", "/moved-user", 200, R"({"login":"me"})");
  auto followed = host_own_role(host(), "ghp_t");
  ASSERT_TRUE(std::holds_alternative<HostAccount>(followed));
  EXPECT_EQ(github_.requests().back().headers.at("authorization"), "Bearer ghp_t");
}

// Token glpat belongs to user me with id 77. The membership lookup uses that id, and access level
// 30 makes me a Member. The project path holds slashes and a space on purpose.
class GitLabHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSettings s;
    s.ca_bundle = test::TlsStandIn::ca_file();
    set_host_settings_for_testing(s);
    gitlab_.add_token("glpat", "me", 77, {"api"});
    gitlab_.reply("GET", "/api/v4/projects/grp/sub/my proj", 200, "{}");
    gitlab_.reply("GET", "/api/v4/projects/grp/sub/my proj/members/all/77", 200,
                  R"({"access_level":30})");
  }
  void TearDown() override { set_host_settings_for_testing(std::nullopt); }
  TeamHost host() const { return GitLabHost{gitlab_.server(), "grp/sub/my proj"}; }
  test::GitLabStandIn gitlab_;
};

// Every page answers x-next-page 2, so only a cap of ten pages ends the walk. The same members
// come back on each page, yet a and b appear once in the result.
TEST_F(GitLabHostTest, EndlessNextPagesStopAtTen) {
  gitlab_.reply(
      "GET", "/api/v4/projects/grp/sub/my proj/members/all", 200,
      R"([{"username":"a","name":"A","access_level":50},{"username":"b","access_level":5},)"
      R"({"username":"c","access_level":"30"},{"username":"d","access_level":0}])",
      {{"x-next-page", "2"}});
  HostPeople p = list_host_people(host(), "glpat");
  EXPECT_EQ(p.me, (HostAccount{"me", SpaceRole::Member}));
  const auto& members = std::get<std::vector<HostMember>>(p.members);
  // b has no name and takes its username. c's level is a string and d's is 0, so both are dropped.
  EXPECT_EQ(members,
            (std::vector<HostMember>{{"a", "A", SpaceRole::Owner}, {"b", "b", SpaceRole::Reader}}));
  EXPECT_EQ(gitlab_.count("GET", "/api/v4/projects/grp/sub/my proj/members/all"), 10u);
  const auto requests = gitlab_.requests();
  for (const auto& r : requests) {
    // GitLab gets the token in the private-token header, never as a bearer authorization header.
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.at("private-token"), "glpat");
  }
  // The project path is sent percent-encoded, its slashes and the space included.
  EXPECT_EQ(requests.back().target,
            "/api/v4/projects/grp%2Fsub%2Fmy%20proj/members/all?per_page=100&page=10");
}

// An empty next-page header counts as no next page, so exactly one request is made.
TEST_F(GitLabHostTest, NextPageHeaderMustBePrintable) {
  gitlab_.reply("GET", "/api/v4/projects/grp/sub/my proj/members/all", 200, "[]",
                {{"x-next-page", ""}});
  list_host_people(host(), "glpat");
  EXPECT_EQ(gitlab_.count("GET", "/api/v4/projects/grp/sub/my proj/members/all"), 1u);
}

// The id comes back as a string, so there is no numeric id to look up the membership with, and the
// result is the status-only failure for the 200.
TEST_F(GitLabHostTest, AccountWithoutAnIdIsAnOtherFailure) {
  gitlab_.reply("GET", "/api/v4/user", 200, R"({"username":"me","id":"77"})");
  auto role = host_own_role(host(), "glpat");
  ASSERT_TRUE(std::holds_alternative<HostAccessError>(role));
  EXPECT_EQ(std::get<HostAccessError>(role).message(),
            gitlab_.server().substr(8) + " answered 200.");
}

// A stored gitlab kind holds for another host, but a github.com remote reads as github whatever
// kind is stored.
TEST(HostKindText, OtherHostConnectedAsGitLab) {
  GitConfig c;
  c.remote = "https://code.example/g/p";
  c.host_kind = "gitlab";
  EXPECT_EQ(host_kind_text(c), "gitlab");
  c.host_kind = "other";
  EXPECT_EQ(host_kind_text(c), "other");
  c.remote = "https://github.com/o/r";
  c.host_kind = "gitlab";
  EXPECT_EQ(host_kind_text(c), "github");
}

// Freshness is judged under a fixed clock, so ages are exact. t1 was listed 1 second ago. t2 has
// no listing time, plus two person rows: p checked a minute in the future, and q with an
// unreadable time.
TEST(HostMembersRecent, FreshnessTable) {
  test::TempAppData app;
  const std::int64_t now = 1769846400000;
  core::set_clock_for_testing([now] { return now; });
  auto iso = [&](std::int64_t ago_ms) { return *core::format_time_ms(now - ago_ms); };
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement(db,
                  "INSERT INTO organizations (id, name, slug, kind, host_members_at) VALUES "
                  "('t1', 'T', 't1', 'team', ?1)")
        .bind(1, iso(1000))
        .run();
    db::Statement(
        db, "INSERT INTO organizations (id, name, slug, kind) VALUES ('t2', 'T2', 't2', 'team')")
        .run();
    db::Statement(db,
                  "INSERT INTO space_host_me (space_id, user_id, login, role, checked_at) VALUES "
                  "('t2', 'p', 'p', 'member', ?1), ('t2', 'q', 'q', 'member', 'garbage')")
        .bind(1, iso(-60000))
        .run();
  });
  db::run_with_database([&](const db::DbGuard& db) {
    EXPECT_TRUE(host_members_recent(db, "t1", std::nullopt));
    EXPECT_FALSE(host_members_recent(db, "t1", "p"));  // no row of the person
    EXPECT_TRUE(host_members_recent(db, "t2", "p"));   // ahead of this clock
    // An unparsable checked_at is not recent.
    EXPECT_FALSE(host_members_recent(db, "t2", "q"));
    // Without a person, only the space's own listing time counts, and t2 has none, even though p's
    // row is recent.
    EXPECT_FALSE(host_members_recent(db, "t2", std::nullopt));
    EXPECT_FALSE(host_members_recent(db, "missing", std::nullopt));
    // 300000 ms is five minutes, which is past the freshness window, unlike the 1 second above.
    db::Statement(db, "UPDATE organizations SET host_members_at = ?1 WHERE id = 't1'")
        .bind(1, iso(300000))
        .run();
    EXPECT_FALSE(host_members_recent(db, "t1", std::nullopt));
  });
  // Restores the real clock so that later tests are not affected.
  core::set_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace orvu::hosts
