// The people of a team space's project on GitLab, against the GitLab stand-in: who may be
// typed, adding and raising a user, e-mail invitations and GitLab's "already" answers, and the
// list of pending invitations.
#include <gtest/gtest.h>

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "hosts/addresses.hpp"
#include "team_host_fixture.hpp"
#include "teams/gitlab_people.hpp"

namespace orvu::teams::host_test {
namespace {

// The project path as GitLab names it. API is the unencoded path that replies are registered on.
// The actual request target encodes the slash as %2F, as checked in
// AUserIsAddedOrRaisedToMaintainer.
const std::string PROJECT = std::string("eng/") + TEAM_REPO;
const std::string API = std::string("/api/v4/projects/eng/") + TEAM_REPO;
// Shown both for a lookup refused with insufficient_scope and when no token is stored at all.
const std::string API_SCOPE =
    "Making a project or adding people on GitLab needs a token with the api scope. The \"Create "
    "one on GitLab\" link makes one with it ticked.";

// SetUp trusts the TLS CA file, stores GITLAB_TOKEN under the server's key, and writes a GitLab
// team config. By default the user lookup answers id 42 for engineer1.
class GitlabPeopleTest : public TeamHostTest {
 protected:
  void SetUp() override {
    TeamHostTest::SetUp();
    hosts::HostSettings settings;
    settings.ca_bundle = orvu::test::TlsStandIn::ca_file();
    hosts::set_host_settings_for_testing(settings);
    core::keyring_set_entry(hosts::format_gitlab_server_key(gitlab_.server()), GITLAB_TOKEN);
    write_team_config(gitlab_.server() + "/" + PROJECT + ".git", "gitlab");
    gitlab_.reply("GET", "/api/v4/users", 200, R"([{"id": 42, "username": "engineer1"}])");
  }
  json invite(const std::string& who) { return args({{"org_id", TEAM}, {"who", who}}); }
  // The server address minus its first eight characters, which is how the error messages name the
  // host.
  std::string host() const { return gitlab_.server().substr(8); }

  orvu::test::GitLabStandIn gitlab_;
};

// Usernames are trimmed and lose a leading @. They may hold letters, digits, ".", "_" and "-", up
// to 255 characters. "@" alone leaves nothing and is refused as a name. Text with an @ is treated
// as an address: it is lowercased, and it is refused without a dot in the domain, with a space, or
// with non-ASCII bytes.
TEST(GitlabInvitee, UsernamesAndAddressesAsTyped) {
  struct Case {
    std::string typed;
    std::string expected;  // "user:x", "mail:x" or the refusal
  };
  const std::string not_mail = "That is not an email address.";
  const std::string not_name = "Type a GitLab username, or an email address.";
  const std::vector<Case> cases = {
      {" @engineer1 ", "user:engineer1"},
      {"Eng.One_2-x", "user:Eng.One_2-x"},
      {std::string(255, 'a'), "user:" + std::string(255, 'a')},
      {std::string(256, 'a'), not_name},
      {"a+b", not_name},
      {"usér", not_name},
      {"", not_name},
      {"@", not_name},
      {"  Ann.Lee@Fab.Example ", "mail:ann.lee@fab.example"},
      {"ann.lee@fab", not_mail},
      {"ann lee@fab.example", not_mail},
      {"ann@fab.exa\xE2\x80\x83mple", not_mail},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // Refusals arrive as AppError, and display() gives the text compared here.
      const Invitee invitee = gitlab_invitee_check(c.typed);
      got = (invitee.is_email ? "mail:" : "user:") + invitee.text;
    } catch (const AppError& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.expected) << c.typed;
  }
}

// An add looks the username up first, then POSTs user_id 42 with access_level 40.
TEST_F(GitlabPeopleTest, AUserIsAddedOrRaisedToMaintainer) {
  gitlab_.reply("POST", API + "/members", 201, "{}");
  EXPECT_EQ(call_ok("git_sync_gitlab_invite", invite(" @engineer1 ")),
            json({{"status", "added"}, {"who", "engineer1"}, {"project", PROJECT}}));
  const auto requests = gitlab_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "username=engineer1");
  EXPECT_EQ(requests[0].headers.at("private-token"), GITLAB_TOKEN);
  EXPECT_EQ(requests[1].target, "/api/v4/projects/eng%2F" + std::string(TEAM_REPO) + "/members");
  EXPECT_EQ(json::parse(requests[1].body), json({{"user_id", 42}, {"access_level", 40}}));

  // A 409 "already exists" leads to reading the member's level. Level 30 is raised with a PUT to
  // 40 ("raised"). Levels 40 and 50, or a 404 on the read, report "member" with no PUT.
  gitlab_.reply("POST", API + "/members", 409, R"({"message":"Member already exists"})");
  struct Case {
    int level_status;
    std::string member;
    std::string expected;
    std::size_t puts;
  };
  for (const Case& c : std::vector<Case>{{200, R"({"access_level":30})", "raised", 1},
                                         {200, R"({"access_level":40})", "member", 0},
                                         {200, R"({"access_level":50})", "member", 0},
                                         {404, "{}", "member", 0}}) {
    gitlab_.reply("GET", API + "/members/42", c.level_status, c.member);
    gitlab_.reply("PUT", API + "/members/42", 200, "{}");
    gitlab_.clear_requests();
    EXPECT_EQ(call_ok("git_sync_gitlab_invite", invite("engineer1"))["status"], c.expected)
        << c.member;
    EXPECT_EQ(gitlab_.count("PUT", API + "/members/42"), c.puts) << c.member;
  }
  // A refused PUT reports GitLab's message text and asks for the Maintainer role to be set on
  // GitLab.
  gitlab_.reply("GET", API + "/members/42", 200, R"({"access_level":30})");
  gitlab_.reply("PUT", API + "/members/42", 403, R"({"message":"403 Forbidden"})");
  EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")),
            "engineer1 is in " + PROJECT +
                " without the right to send to it, and GitLab did not let Orvu change that: 403 "
                "Forbidden. Make them a Maintainer on GitLab.");
}

// Each case resets the lookup to a reply holding id 42, then overrides one endpoint. An empty list
// or a string id means no such account. A non-JSON 500 shows "unknown error". A readable 403
// message is added in parentheses. A 400 message object is rendered as "key value".
TEST_F(GitlabPeopleTest, RefusalsOfTheLookupAndTheAdd) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string expected;
  };
  const std::string rejected =
      host() + " did not accept that token. Check it was copied whole and has not expired.";
  const std::vector<Case> cases = {
      {"GET", "/api/v4/users", 200, "[]", "There is no account named engineer1 on " + host() + "."},
      {"GET", "/api/v4/users", 200, R"([{"id":"42"}])",
       "There is no account named engineer1 on " + host() + "."},
      {"GET", "/api/v4/users", 401, "{}", rejected},
      {"GET", "/api/v4/users", 403, R"({"error":"insufficient_scope"})", API_SCOPE},
      {"GET", "/api/v4/users", 500, "oops",
       "GitLab could not look up engineer1 (500): unknown error"},
      {"POST", API + "/members", 403, "not json",
       host() + " did not let you add people to this project. Only its Maintainers and Owners "
                "can."},
      {"POST", API + "/members", 403, R"({"message":"no"})",
       host() + " did not let you add people to this project (no). Only its Maintainers and "
                "Owners can."},
      {"POST", API + "/members", 400, R"({"message":{"access_level":["is too high"]}})",
       "GitLab did not add engineer1 (400): access_level is too high"},
  };
  for (const Case& c : cases) {
    gitlab_.reply("GET", "/api/v4/users", 200, R"([{"id": 42}])");
    gitlab_.reply(c.method, c.path, c.status, c.body);
    EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")), c.expected)
        << c.method << " " << c.status << " " << c.body;
  }
}

// An address is lowercased and POSTed to invitations with access_level 40. GitLab's 200 replies
// with status "error" are read per address: "already been taken" becomes waiting, and "already a
// member" becomes known. A 400 "ALREADY A MEMBER" shows the match ignores case. Other messages
// fail.
TEST_F(GitlabPeopleTest, AnAddressIsInvitedAndAlreadyAnswersAreRead) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {201, R"({"status":"success"})", "invited"},
      {200,
       R"({"status":"error","message":{"ann@fab.example":"Invite email has already been taken"}})",
       "waiting"},
      {200, R"({"status":"error","message":{"ann@fab.example":"User is already a member"}})",
       "known"},
      {400, R"({"message":"ALREADY A MEMBER"})", "known"},
      {400, R"({"message":"Email is blocked"})",
       "GitLab did not invite ann@fab.example: Email is blocked"},
      {401, "{}",
       host() + " did not accept that token. Check it was copied whole and has not expired."},
  };
  for (const Case& c : cases) {
    gitlab_.reply("POST", API + "/invitations", c.status, c.body);
    const auto reply = call("git_sync_gitlab_invite", invite(" Ann@Fab.Example "));
    if (reply.ok)
      EXPECT_EQ(json(reply.value),
                json({{"status", c.expected}, {"who", "ann@fab.example"}, {"project", PROJECT}}));
    else
      EXPECT_EQ(reply.value, c.expected) << c.body;
  }
  EXPECT_EQ(json::parse(gitlab_.requests().back().body),
            json({{"email", "ann@fab.example"}, {"access_level", 40}}));
}

// Entries without a string invite_email are dropped, and a missing created_at becomes "". A 403 on
// this listing gives an empty list, not an error.
TEST_F(GitlabPeopleTest, InvitationsSentAndTheSpaceChecks) {
  gitlab_.reply("GET", API + "/invitations", 200,
                R"([{"invite_email":"a@x.test","created_at":"2026-01-02T03:04:05Z"},
                    {"invite_email":7},{"created_at":"x"},{"invite_email":"b@x.test"}])");
  EXPECT_EQ(call_ok("git_sync_gitlab_invitations_sent", args({{"org_id", TEAM}})),
            json::parse(R"([{"email":"a@x.test","created_at":"2026-01-02T03:04:05Z"},
                            {"email":"b@x.test","created_at":""}])"));
  EXPECT_EQ(gitlab_.requests().back().query, "per_page=100");
  gitlab_.reply("GET", API + "/invitations", 403, "{}");
  EXPECT_EQ(call_ok("git_sync_gitlab_invitations_sent", args({{"org_id", TEAM}})), json::array());

  // None of these space checks reach GitLab; the requests are checked for none at the end.
  gitlab_.clear_requests();
  EXPECT_EQ(call_error("git_sync_gitlab_invite", args({{"org_id", PERSON}, {"who", "engineer1"}})),
            "Only a team space has people to invite.");
  write_team_config("https://github.com/acme/orvu-team-5f0c2b9a.git", "github");
  EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")),
            "Adding people on GitLab works for a team space on GitLab.");
  std::filesystem::remove(team_dir() / "git.json");
  EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")),
            "Connect the team space to a project on GitLab first, in the sync card.");
  write_team_config(gitlab_.server() + "/" + PROJECT + ".git", "gitlab");
  core::keyring_delete_entry(hosts::format_gitlab_server_key(gitlab_.server()));
  EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")), API_SCOPE);
  // The token is still deleted, yet the ownership refusals appear. So for both calls the owner
  // check runs before the token check.
  make_member();
  EXPECT_EQ(call_error("git_sync_gitlab_invite", invite("engineer1")),
            "Only an owner of the team space can add people.");
  EXPECT_EQ(call_error("git_sync_gitlab_invitations_sent", args({{"org_id", TEAM}})),
            "Only an owner of the team space can see who is invited.");
  EXPECT_TRUE(gitlab_.requests().empty());
}

}  // namespace
}  // namespace orvu::teams::host_test
