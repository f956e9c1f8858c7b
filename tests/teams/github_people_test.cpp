// The people of a team space's repository on GitHub, against the GitHub stand-in: invite, the
// open invitations, taking back access, the account's own invitations and accepting one.
#include <gtest/gtest.h>

#include <httplib.h>

#include "core/credentials.hpp"
#include "hosts/settings.hpp"
#include "team_host_fixture.hpp"

namespace orvu::teams::host_test {
namespace {

// Repository path under owner acme, as the requests address it.
const std::string REPO_PATH = std::string("/repos/acme/") + TEAM_REPO;

// SetUp points the host settings at github_, stores GITHUB_TOKEN under the GitHub account key, and
// writes a team config with a GitHub remote. Tests that need another state change these
// afterwards.
class GithubPeopleTest : public TeamHostTest {
 protected:
  void SetUp() override {
    TeamHostTest::SetUp();
    hosts::set_host_settings_for_testing(github_.settings());
    core::keyring_set_entry(hosts::github_account_key(), GITHUB_TOKEN);
    write_team_config(hosts::github_web_base() + "/acme/" + TEAM_REPO + ".git", "github");
  }
  json person(const std::string& login) { return args({{"org_id", TEAM}, {"login", login}}); }
  // Counts the requests github_ has received. A zero proves a refusal happened before any request.
  std::size_t calls() const { return github_.requests().size(); }

  orvu::test::GitHubStandIn github_;
};

// The login is trimmed and its leading @ signs dropped, so "  @@user-1 " becomes "user-1". Every
// case is therefore answered on /collaborators/user-1.
TEST_F(GithubPeopleTest, InviteCleansTheLoginAndReadsGithubsAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the status word, or the error text
  };
  // Prefix of the fallback failure message. For example, a 500 reply yields "GitHub did not invite
  // user-1 (500).".
  const std::string login_fail = "GitHub did not invite user-1 (";
  // 201 means invited and 204 means already a member. A 403 is split by GitHub's message text into
  // rate limiting or missing admin rights. A 422 joins the errors' "message" fields with "; ",
  // skips entries without one, and falls back to the top-level message when errors is empty. An
  // unexpected 200 counts as a failure.
  const std::vector<Case> cases = {
      {201, "{}", "invited"},
      {204, "", "member"},
      {401, "{}", "Needs your sign-in: GitHub no longer accepts the stored one."},
      {403, R"({"message":"API Rate Limit exceeded"})",
       "GitHub is limiting requests for now. Try again in a while."},
      {403, R"({"message":"Must have admin rights"})",
       "GitHub refused: only an admin of acme/orvu-team-5f0c2b9a on GitHub can invite people to "
       "it."},
      {404, "{}",
       "GitHub knows no account user-1, or this GitHub account cannot invite people to "
       "acme/orvu-team-5f0c2b9a."},
      {422,
       R"({"message":"Validation Failed","errors":[{"message":"A"},{"code":"x"},{"message":"B"}]})",
       login_fail + "422: A; B)."},
      {422, R"({"message":"Validation Failed","errors":[]})",
       login_fail + "422: Validation Failed)."},
      {500, "", login_fail + "500)."},
      {200, "{}", login_fail + "200)."},
  };
  const std::string path = REPO_PATH + "/collaborators/user-1";
  for (const Case& c : cases) {
    // Requests are cleared after the reply is set, so the checks below see only this call.
    github_.reply("PUT", path, c.status, c.body);
    github_.clear_requests();
    const auto reply = call("git_sync_github_invite", person("  @@user-1 "));
    if (reply.ok) {
      EXPECT_EQ(json(reply.value), json({{"status", c.expected},
                                         {"login", "user-1"},
                                         {"repository", "acme/orvu-team-5f0c2b9a"}}))
          << c.status;
    } else {
      EXPECT_EQ(reply.value, c.expected) << c.status << " " << c.body;
    }
    // Every status, failing ones included, comes from exactly one PUT. That PUT asks for push
    // permission and sends the token as a Bearer header.
    const auto requests = github_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body), json({{"permission", "push"}}));
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + GITHUB_TOKEN);
  }
}

// None of these refusals may reach GitHub; calls() is checked for zero at the end. The logins
// cover a double hyphen, an edge hyphen, empty or blank text, 40 characters, a space, a slash, a
// non-ASCII letter and a percent sign.
TEST_F(GithubPeopleTest, BadLoginsAndUnfitSpacesAreRefusedBeforeAnyRequest) {
  for (const std::string& login :
       std::vector<std::string>{"user--1", "-user1", "user1-", "", "   ", std::string(40, 'a'),
                                "us er", "user/../x", "usér", "user%2F1"})
    EXPECT_EQ(call_error("git_sync_github_invite", person(login)),
              "That is not a GitHub account name.")
        << login;
  // A personal space is refused before the repository is looked at.
  EXPECT_EQ(call_error("git_sync_github_invitations_sent", args({{"org_id", PERSON}})),
            "Only a team space has people to invite.");
  std::filesystem::remove(team_dir() / "git.json");
  EXPECT_EQ(call_error("git_sync_github_invite", person("user-1")),
            "Connect the team space to a repository on GitHub first, in the sync card.");
  write_team_config("https://gitlab.example.test/eng/orvu-team-5f0c2b9a.git", "gitlab");
  EXPECT_EQ(call_error("git_sync_github_invite", person("user-1")),
            "Inviting by GitHub account works for a team space on GitHub. On another host, add "
            "the person to the repository there and send them its address.");
  // The GitHub config is restored so that only the missing token is refused here.
  write_team_config(hosts::github_web_base() + "/acme/" + TEAM_REPO + ".git", "github");
  core::keyring_delete_entry(hosts::github_account_key());
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("user-1")),
            "Sign in with GitHub first.");
  // After make_member the token is still deleted, yet remove_access now reports the owner rule.
  // The ownership check therefore comes before the sign-in check.
  make_member();
  EXPECT_EQ(call_error("git_sync_github_invite", person("user-1")),
            "Only an owner of the team space can invite people.");
  EXPECT_EQ(call_error("git_sync_github_invitations_sent", args({{"org_id", TEAM}})),
            "Only an owner of the team space can see the invitations.");
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("user-1")),
            "Only an owner of the team space can take back someone's access.");
  EXPECT_EQ(calls(), 0u);
}

// Kept entries are objects that are not expired, have a non-negative id and a string login, in
// GitHub's order. A null created_at becomes "". From this list only ids 7 and 10 survive.
TEST_F(GithubPeopleTest, InvitationsSentListsOpenOnesInGithubsOrder) {
  github_.reply("GET", REPO_PATH + "/invitations", 200, R"([
    {"id": 7, "expired": false, "invitee": {"login": "ann"}, "created_at": "2026-02-01T10:00:00Z"},
    {"id": 8, "expired": true, "invitee": {"login": "old"}},
    {"id": -1, "invitee": {"login": "negative"}},
    {"id": 9, "invitee": {"login": 5}},
    "not an object",
    {"id": 10, "invitee": {"login": "bob"}, "created_at": null}
  ])");
  EXPECT_EQ(call_ok("git_sync_github_invitations_sent", args({{"org_id", TEAM}})),
            json::parse(R"([{"id":7,"login":"ann","created_at":"2026-02-01T10:00:00Z"},
                            {"id":10,"login":"bob","created_at":""}])"));
  // Only one page of up to 100 invitations is asked for.
  EXPECT_EQ(github_.requests().back().query, "per_page=100");
  github_.reply("GET", REPO_PATH + "/invitations", 500, "{}");
  EXPECT_EQ(call_error("git_sync_github_invitations_sent", args({{"org_id", TEAM}})),
            "GitHub did not list the invitations (500).");
  // A 200 whose body is not an array fails with the "GitHub answered unreadably: " prefix. rfind
  // at position 0 tests that prefix.
  github_.reply("GET", REPO_PATH + "/invitations", 200, R"({"not":"a list"})");
  EXPECT_EQ(call_error("git_sync_github_invitations_sent", args({{"org_id", TEAM}}))
                .rfind("GitHub answered unreadably: ", 0),
            0u);
}

// Taking back access deletes the collaborator, and a 404 there is not an error. It then lists the
// invitations and deletes those whose login matches case-insensitively: ids 3 and 5, not 4. A 404
// on cancelling an invitation is tolerated.
TEST_F(GithubPeopleTest, RemoveAccessCancelsTheOpenInvitationsOfThatLogin) {
  github_.reply("DELETE", REPO_PATH + "/collaborators/User-1", 404, "{}");
  github_.reply("GET", REPO_PATH + "/invitations", 200, R"([
    {"id": 3, "invitee": {"login": "user-1"}},
    {"id": 4, "invitee": {"login": "someone"}},
    {"id": 5, "invitee": {"login": "USER-1"}}])");
  github_.reply("DELETE", REPO_PATH + "/invitations/3", 204, "");
  github_.reply("DELETE", REPO_PATH + "/invitations/5", 404, "{}");
  EXPECT_EQ(call_ok("git_sync_github_remove_access", person("User-1")), json());
  EXPECT_EQ(github_.count("DELETE", REPO_PATH + "/invitations/3"), 1u);
  EXPECT_EQ(github_.count("DELETE", REPO_PATH + "/invitations/4"), 0u);
  EXPECT_EQ(github_.count("DELETE", REPO_PATH + "/invitations/5"), 1u);

  // Re-programming invitations/3 with a 401 turns the cancel into an error naming the login as
  // typed, "User-1".
  github_.reply("DELETE", REPO_PATH + "/invitations/3", 401, "{}");
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("User-1")),
            "GitHub did not cancel the invitation to User-1 (401).");
  // When the listing fails after the collaborator was removed, the message says both that access
  // was taken and why listing failed.
  github_.reply("GET", REPO_PATH + "/invitations", 502, "{}");
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("User-1")),
            "GitHub took back User-1's access, but did not list the open invitations to cancel: "
            "GitHub did not list the invitations (502).");
  github_.reply("DELETE", REPO_PATH + "/collaborators/User-1", 403, "{}");
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("User-1")),
            "GitHub refused: only an admin of acme/orvu-team-5f0c2b9a on GitHub can take back "
            "access.");
  github_.reply("DELETE", REPO_PATH + "/collaborators/User-1", 500, "{}");
  EXPECT_EQ(call_error("git_sync_github_remove_access", person("User-1")),
            "GitHub did not take back User-1's access (500).");
}

// Only open invitations to repositories named like the team ones are kept. That drops acme/notes,
// the expired one, names carrying "?" and "@", a "../" path and an owner with a space. A missing
// inviter becomes "".
TEST_F(GithubPeopleTest, MyInvitationsListOnlyPlainTeamRepositories) {
  github_.reply("GET", "/user/repository_invitations", 200, R"([
    {"id": 1, "repository": {"full_name": "acme/notes"}, "inviter": {"login": "boss"}},
    {"id": 2, "repository": {"full_name": "acme/orvu-team-1a2b3c4d"}, "inviter": {"login": "boss"}},
    {"id": 3, "expired": true, "repository": {"full_name": "acme/orvu-team-99999999"}},
    {"id": 4, "repository": {"full_name": "acme/orvu-team-1a2b?x=@evil.test"}},
    {"id": 5, "repository": {"full_name": "acme/orvu-team-1a2b/../../x"}},
    {"id": 6, "repository": {"full_name": "ac me/orvu-team-1a2b3c4d"}},
    {"id": 7, "repository": {"full_name": "acme/orvu-team-5f0c2b9a"}}
  ])");
  // The expected remote is github_account_key() followed by the full name and ".git".
  const std::string web = hosts::github_account_key();
  EXPECT_EQ(call_ok("git_sync_github_my_invitations"),
            json::array({{{"id", 2},
                          {"repository", "acme/orvu-team-1a2b3c4d"},
                          {"remote", web + "acme/orvu-team-1a2b3c4d.git"},
                          {"inviter", "boss"}},
                         {{"id", 7},
                          {"repository", "acme/orvu-team-5f0c2b9a"},
                          {"remote", web + "acme/orvu-team-5f0c2b9a.git"},
                          {"inviter", ""}}}));
  github_.reply("GET", "/user/repository_invitations", 403, "{}");
  EXPECT_EQ(call_error("git_sync_github_my_invitations"),
            "GitHub did not list your invitations (403).");

  // With no token, the list is empty and no request is made, instead of an error.
  core::keyring_delete_entry(hosts::github_account_key());
  github_.clear_requests();
  EXPECT_EQ(call_ok("git_sync_github_my_invitations"), json::array());
  EXPECT_EQ(calls(), 0u);
}

// Accepting first lists the account's invitations and only PATCHes an id found there that is a
// team repository. Id 1, for acme/notes, is refused as gone and gets no PATCH.
TEST_F(GithubPeopleTest, AcceptPatchesOnlyAnOpenTeamInvitation) {
  github_.reply("GET", "/user/repository_invitations", 200, R"([
    {"id": 1, "repository": {"full_name": "acme/notes"}},
    {"id": 2, "repository": {"full_name": "acme/orvu-team-1a2b3c4d"}}])");
  const std::string gone =
      "This invitation is no longer open: it was cancelled, or accepted already.";
  EXPECT_EQ(call_error("git_sync_github_accept_invitation", args({{"id", 1}})), gone);
  EXPECT_EQ(github_.count("PATCH", "/user/repository_invitations/1"), 0u);

  struct Case {
    int status;
    std::optional<std::string> error;
  };
  // 204 and 304 both count as accepted, and a 404 reads as the invitation being gone. An
  // unexpected 200 is a failure.
  for (const Case& c :
       std::vector<Case>{{204, std::nullopt},
                         {304, std::nullopt},
                         {404, gone},
                         {401, "Needs your sign-in: GitHub no longer accepts the stored one."},
                         {200, "GitHub did not accept the invitation (200)."}}) {
    github_.reply("PATCH", "/user/repository_invitations/2", c.status, "");
    const auto reply = call("git_sync_github_accept_invitation", args({{"id", 2}}));
    EXPECT_EQ(reply.ok, !c.error) << c.status;
    EXPECT_EQ(json(reply.value), c.error ? json(*c.error) : json()) << c.status;
  }
  // A negative id is refused.
  EXPECT_FALSE(call("git_sync_github_accept_invitation", args({{"id", -2}})).ok);
  core::keyring_delete_entry(hosts::github_account_key());
  EXPECT_EQ(call_error("git_sync_github_accept_invitation", args({{"id", 2}})),
            "Sign in with GitHub first.");
}

}  // namespace
}  // namespace orvu::teams::host_test
