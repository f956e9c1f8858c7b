// An owner signs in to a GitLab server, connects a team space to its own project there and adds
// a colleague, through `orvu --headless` as the sync card drives it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"
#include "team_host_fixture.hpp"

namespace orvu::teams::host_test {
namespace {

// Drives the headless app through one GitLab connection against a local git server, with the
// GitLab API answers scripted in advance. db_run sends SQL through the page's db_execute call, and
// ok unwraps each reply's "ok" field so later steps read plain results. The test seeds a personal
// space, its user, a team space and an owner row. It then calls sign-in, connect, invite and
// invitations-sent in that order, each step relying on state left by the one before. Finally it
// checks the members request body the fake API received.
json db_run(orvu::test::HeadlessPage& page, const std::string& sql, json params) {
  return page.call("db_execute",
                   args({{"sql", sql}, {"params", std::move(params)}, {"method", "run"}}));
}

json ok(const json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply.dump();
  // The check is EXPECT, not ASSERT, so the test goes on; a missing field then yields a null json
  // that fails the caller's own checks.
  return reply.value("ok", json());
}

TEST(HeadlessGitlab, AnOwnerConnectsATeamSpaceAndAddsAColleague) {
  // The headless page needs a D-Bus session bus; without one the test skips instead of failing.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus: run under scripts/internal/test-session";
  // The same token is given to the server here and to sign-in below, so the sign-in is accepted.
  orvu::test::GitServer git(GITLAB_TOKEN);
  GitlabOnGitServer gitlab(git);
  // The repository must exist before connect pushes into it; the project-creation answer below
  // names the same path.
  git.create_repo(std::string("dana/") + TEAM_REPO);
  gitlab.answer(
      "POST /api/v4/projects", 201,
      json({{"id", 9}, {"path_with_namespace", std::string("dana/") + TEAM_REPO}}).dump());
  // The user lookup maps the invitee's name to id 42, which the members request must carry, as
  // checked at the end.
  gitlab.answer("GET /api/v4/users", 200, R"([{"id":42,"username":"engineer1"}])");
  // The slash in the project path is percent-encoded in the API route, so every scripted project
  // route must use this form.
  const std::string project = "/api/v4/projects/dana%2F" + std::string(TEAM_REPO);
  gitlab.answer("POST " + project + "/members", 201, "{}");
  gitlab.answer("GET " + project + "/invitations", 200,
                R"([{"invite_email":"ann@fab.example","created_at":"2026-03-01T00:00:00Z"}])");
  // HTTPS calls to the local server are verified against the test server's certificate authority
  // for as long as this scope lasts.
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string());
  orvu::test::TempDir root;
  orvu::test::HeadlessPage page((root.path() / "owner").string());

  ok(page.call("git_sync_set_context", args({{"org_id", PERSON}})));
  // ?1 fills both id and slug, and below both id and org_id of the user, so the personal space and
  // its user share one id.
  ok(db_run(page,
            "INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Me', ?1, 'personal')",
            {PERSON}));
  ok(db_run(page, "INSERT INTO users (id, org_id, name, email) VALUES (?1, ?1, 'Dana', 'd@x.test')",
            {PERSON}));
  ok(db_run(page,
            "INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Fab', 'fab', 'team')",
            {TEAM}));
  // Makes the person the team space's owner; connect and invite both act on this team space.
  ok(db_run(page, "INSERT INTO space_members (space_id, user_id, role) VALUES (?1, ?2, 'owner')",
            {TEAM, PERSON}));

  const std::string server = git.base("localhost");
  ok(page.call("git_sync_gitlab_sign_in",
               args({{"host", server}, {"token", GITLAB_TOKEN}, {"need", "manage"}})));
  const json connected =
      ok(page.call("git_sync_gitlab_connect", args({{"org_id", TEAM}, {"host", server}})));
  // Connect's ok payload is itself a JSON string, hence the string check and the second parse.
  ASSERT_TRUE(connected.is_string()) << connected.dump();
  const json outcome = json::parse(connected.get<std::string>());
  // needs_choice defaults to true and pushed to false when absent, so a missing field fails these
  // checks.
  EXPECT_FALSE(outcome.value("needs_choice", true)) << outcome.dump();
  EXPECT_TRUE(outcome["report"].value("pushed", false)) << outcome.dump();

  // Invite by user name: the app looks up the id, posts the membership, and reports "added"
  // together with the project path.
  EXPECT_EQ(ok(page.call("git_sync_gitlab_invite", args({{"org_id", TEAM}, {"who", "engineer1"}}))),
            json({{"status", "added"},
                  {"who", "engineer1"},
                  {"project", std::string("dana/") + TEAM_REPO}}));
  // The API's invite_email comes back renamed as email, with created_at passed through unchanged.
  EXPECT_EQ(ok(page.call("git_sync_gitlab_invitations_sent", args({{"org_id", TEAM}}))),
            json::parse(R"([{"email":"ann@fab.example","created_at":"2026-03-01T00:00:00Z"}])"));
  // The body carries the id found by the user lookup and an access level of 40.
  EXPECT_EQ(gitlab.body_of("POST " + project + "/members"),
            json({{"user_id", 42}, {"access_level", 40}}));
}

}  // namespace
}  // namespace orvu::teams::host_test
