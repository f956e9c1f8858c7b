// Connecting a space to its own private repository on GitHub or project on GitLab: the host
// stand-ins answer the REST calls and the test git server holds the repository the first sync
// reaches.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <mutex>

#include "core/credentials.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/git_library.hpp"
#include "hosts/token_store.hpp"
#include "support/git_server.hpp"
#include "team_host_fixture.hpp"

namespace orvu::teams::host_test {
namespace {

// These are the exact descriptions the create request must carry for a team space and for the
// personal space.
const std::string TEAM_TEXT =
    "Orvu team space: confidential engineering knowledge. Keep private; add only the team's "
    "members.";
const std::string PERSONAL_TEXT = "Orvu sync: confidential engineering knowledge. Keep private.";

// Parses a recorded request body. nlohmann's parse throws on a body that is not JSON.
json answer_of(const orvu::test::RecordedRequest& request) {
  return json::parse(request.body);
}

class GithubConnectTest : public TeamHostTest {
 protected:
  void SetUp() override {
    TeamHostTest::SetUp();
    // The git library is set up before any connect, since each successful connect ends in a first
    // sync.
    gitsync::init_git_library();
    // Shortens the connect lock's pause for the tests; TearDown puts the default back.
    gitsync::set_connect_lock_pause_for_testing(std::chrono::milliseconds(1));
    hosts::HostSettings settings = github_.settings();
    // The web host is the git server, so that the clone address GitHub answers is a real one.
    settings.github_web_base = git_.base();
    hosts::set_host_settings_for_testing(settings);
    github_.add_account(GITHUB_TOKEN, "dana");
    core::keyring_set_entry(hosts::github_account_key(), GITHUB_TOKEN);
  }
  void TearDown() override {
    gitsync::set_connect_lock_pause_for_testing(std::nullopt);
    TeamHostTest::TearDown();
  }
  // POST /user/repos makes the repository on the git server, which GitHub then knows with its
  // owner, as the first sync asks.
  void create_on_post() {
    github_.on("POST", "/user/repos", [this](const httplib::Request& req, httplib::Response& res) {
      // The repository is made under "dana/" with the requested name. Answers for its record and
      // collaborator calls are registered only now, so lookups before the POST still miss it.
      const std::string name = json::parse(req.body).at("name");
      const std::string record =
          json({{"private", true}, {"clone_url", git_.create_repo("dana/" + name)}}).dump();
      const std::string repo = "/repos/dana/" + name;
      github_.reply("GET", repo, 200, record);
      github_.reply("GET", repo + "/collaborators/dana/permission", 200,
                    R"({"role_name":"admin"})");
      github_.reply("GET", repo + "/collaborators", 200,
                    R"([{"login":"dana","role_name":"admin"}])");
      res.status = 201;
      res.set_content(record, "application/json");
    });
  }
  // Returns the body of the first create request, or null when connect never sent one.
  json created_body() {
    for (const auto& request : github_.requests())
      if (request.method == "POST" && request.path == "/user/repos") return answer_of(request);
    return nullptr;
  }
  json connect(json record) {
    return json::parse(
        call_ok("git_sync_github_connect", args(std::move(record))).get<std::string>());
  }
  std::string connect_error(json record) {
    return call_error("git_sync_github_connect", args(std::move(record)));
  }
  // Takes the first member row of the team space, so it assumes connect left one there.
  json member_row() {
    return sql_rows("SELECT github_login, updated_at FROM space_members WHERE space_id = ?1",
                    {TEAM})[0];
  }

  orvu::test::GitServer git_{GITHUB_TOKEN};
  orvu::test::GitHubStandIn github_;
};

TEST_F(GithubConnectTest, ATeamSpaceGetsItsPrivateRepositoryAndTheMemberRowItsLogin) {
  create_on_post();
  // With no repo_name given, the team repository name TEAM_REPO is asked for.
  const json outcome = connect({{"org_id", TEAM}});
  EXPECT_FALSE(outcome.at("needs_choice").get<bool>()) << outcome.dump();
  ASSERT_EQ(github_.count("POST", "/user/repos"), 1u);
  const json created = created_body();
  // auto_init is false, so the repository starts empty and the first sync writes its first commit.
  EXPECT_EQ(created, json({{"name", TEAM_REPO},
                           {"private", true},
                           {"description", TEAM_TEXT},
                           {"auto_init", false},
                           {"has_issues", false},
                           {"has_projects", false},
                           {"has_wiki", false}}));
  const auto config = hosts::read_git_config(team_dir());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote, git_.url(std::string("dana/") + TEAM_REPO));
  EXPECT_EQ(config->username, "dana");
  EXPECT_EQ(config->host_kind, "github");
  EXPECT_EQ(config->branch, "main");
  // The author email is checked only by its domain.
  EXPECT_TRUE(config->author_email.ends_with("@machines.orvu.invalid")) << config->author_email;
  EXPECT_FALSE(git_.users().empty()) << "the first sync reached the repository";
  const json row = member_row();
  EXPECT_EQ(row[0], "dana");
  // The timestamps are text of one fixed format, so comparing them as strings orders them in time.
  EXPECT_GT(row[1].get<std::string>(), "2026-01-01T00:00:00.000Z");

  // Found by name the second time, private: no second creation, the row stays as it is.
  github_.reply("GET", std::string("/repos/dana/") + TEAM_REPO, 200,
                json({{"private", true}, {"clone_url", config->remote}}).dump());
  connect({{"org_id", TEAM}});
  EXPECT_EQ(github_.count("POST", "/user/repos"), 1u);
  EXPECT_EQ(member_row(), row);
}

TEST_F(GithubConnectTest, RefusalsLeaveTheSpaceUnconnected) {
  struct Case {
    json record;
    std::function<void()> host;
    std::string error;
  };
  // Names made of letters, digits, hyphens, underscores and dots pass. The empty name, 101
  // characters and a space each fail.
  const std::string repo = std::string("/repos/dana/") + TEAM_REPO;
  const std::string bad_name =
      "Repository names use letters, digits, hyphens, underscores and dots";
  const std::vector<Case> cases = {
      {{{"org_id", TEAM}, {"repo_name", ""}}, [] {}, bad_name},
      {{{"org_id", TEAM}, {"repo_name", std::string(101, 'a')}}, [] {}, bad_name},
      {{{"org_id", TEAM}, {"repo_name", "my notes"}}, [] {}, bad_name},
      {{{"org_id", TEAM}},
       [&] { github_.reply("GET", repo, 200, R"({"private":false,"clone_url":"x"})"); },
       std::string("A repository named ") + TEAM_REPO +
           " already exists in your account and is public. Make it private on GitHub, or choose "
           "another name."},
      {{{"org_id", TEAM}},
       [&] {
         github_.reply("GET", repo, 403, "{}");
         // The create error uses the first entry of "errors" when there is one.
         github_.reply(
             "POST", "/user/repos", 422,
             R"({"message":"Validation Failed","errors":[{"message":"name already exists"}]})");
       },
       "GitHub could not create the repository (HTTP 422): name already exists"},
      {{{"org_id", TEAM}},
       [&] {
         // With an empty "errors" list, the top-level "message" is used instead.
         github_.reply("POST", "/user/repos", 422,
                       R"({"message":"Validation Failed","errors":[]})");
       },
       "GitHub could not create the repository (HTTP 422): Validation Failed"},
      {{{"org_id", TEAM}},
       [&] { github_.reply("POST", "/user/repos", 500, ""); },
       "GitHub could not create the repository (HTTP 500): unknown error"},
      // The account's token would follow a clone address on another host.
      {{{"org_id", TEAM}},
       [&] {
         // The clone address points at another host, so it is refused just as an empty one is.
         github_.reply("POST", "/user/repos", 201,
                       R"({"clone_url":"https://elsewhere.test/dana/orvu-team-5f0c2b9a.git"})");
       },
       "GitHub did not return the repository URL"},
      {{{"org_id", TEAM}},
       [&] { github_.reply("POST", "/user/repos", 201, R"({"clone_url":""})"); },
       "GitHub did not return the repository URL"},
  };
  // Each case starts from a missed lookup and a failing create, then its own answers override
  // them. A refusal must leave no git.json.
  for (const Case& c : cases) {
    github_.clear_requests();
    github_.reply("GET", repo, 404, "{}");
    github_.reply("POST", "/user/repos", 500, "");
    c.host();
    EXPECT_EQ(connect_error(c.record), c.error) << c.record.dump();
    EXPECT_FALSE(std::filesystem::exists(team_dir() / "git.json")) << c.error;
    // A bad name is refused before any repository request is sent.
    if (c.error == bad_name) {
      for (const auto& request : github_.requests())
        EXPECT_FALSE(request.path.starts_with("/repos") || request.path == "/user/repos");
    }
  }
  // No refused case ever reached the git server.
  EXPECT_TRUE(git_.users().empty());
}

// A failing create is set up so each connect stops early and the tests can read which sign-in and
// which request it used.
TEST_F(GithubConnectTest, TheSignInItUses) {
  github_.reply("POST", "/user/repos", 500, "");
  // The personal space asks for "orvu-sync" with its own description.
  github_.clear_requests();
  // The personal space asks for the repository name "orvu-sync".
  connect_error({{"org_id", PERSON}});
  EXPECT_EQ(created_body().value("name", ""), "orvu-sync");
  EXPECT_EQ(created_body().value("description", ""), PERSONAL_TEXT);

  // A pending sign-in is kept first and used without asking whose it is.
  core::keyring_delete_entry(hosts::github_account_key());
  {
    // The block releases the sign-in lock before connect reads the same slot.
    auto slot = hosts::signin_mutex_lock();
    hosts::StoredSignIn signin;
    signin.token = "fresh-token";
    *slot = hosts::PendingSignIn{"dana", signin};
  }
  github_.clear_requests();
  connect_error({{"org_id", TEAM}});
  // The pending sign-in is trusted as it is, with no GET /user, moved into the keyring and cleared
  // from the slot.
  EXPECT_EQ(github_.count("GET", "/user"), 0u);
  EXPECT_EQ(core::keyring_get_entry(hosts::github_account_key()), "fresh-token");
  EXPECT_FALSE(hosts::signin_mutex_lock()->has_value());

  core::keyring_set_entry(hosts::github_account_key(), "revoked");
  EXPECT_EQ(connect_error({{"org_id", TEAM}}),
            "Needs your sign-in: GitHub no longer accepts the stored one.");
  core::keyring_delete_entry(hosts::github_account_key());
  github_.clear_requests();
  // With no token at all, connect sends no request.
  EXPECT_EQ(connect_error({{"org_id", TEAM}}), "Sign in with GitHub first");
  EXPECT_TRUE(github_.requests().empty());
  // Clearing the registry context is reported before any question of tokens.
  core::set_registry_context(std::nullopt);
  EXPECT_EQ(connect_error({{"org_id", TEAM}}), "No one is signed in");
}

class GitlabConnectTest : public TeamHostTest {
 protected:
  void SetUp() override {
    TeamHostTest::SetUp();
    gitsync::init_git_library();
    gitsync::set_connect_lock_pause_for_testing(std::chrono::milliseconds(1));
    hosts::HostSettings settings;
    settings.ca_bundle = orvu::test::GitServer::ca_file();
    hosts::set_host_settings_for_testing(settings);
    server_ = git_.base("localhost");
    core::keyring_set_entry(hosts::format_gitlab_server_key(server_), GITLAB_TOKEN);
  }
  void TearDown() override {
    gitsync::set_connect_lock_pause_for_testing(std::nullopt);
    TeamHostTest::TearDown();
  }
  void answer(const std::string& call, int status, std::string body) {
    gitlab_.answer(call, status, std::move(body));
  }
  std::vector<std::pair<std::string, std::string>> seen() { return gitlab_.seen(); }
  std::optional<json> body_of(const std::string& call) { return gitlab_.body_of(call); }
  std::size_t count(const std::string& call) { return gitlab_.count(call); }
  // Every call names the team space and the server with a trailing slash. extra is merged only
  // when it is an object.
  json record(json extra = json::object()) {
    json r = {{"org_id", TEAM}, {"host", server_ + "/"}};
    if (extra.is_object()) r.update(extra);
    return args(r);
  }
  std::string host() const { return server_.substr(8); }

  orvu::test::GitServer git_{GITLAB_TOKEN};
  GitlabOnGitServer gitlab_{git_};
  std::string server_;
};

TEST_F(GitlabConnectTest, ATeamSpaceGetsItsPrivateProjectWithMainProtected) {
  const std::string lookup = std::string("GET /api/v4/projects/dana%2F") + TEAM_REPO;
  git_.create_repo(std::string("dana/") + TEAM_REPO);
  answer(
      "POST /api/v4/projects", 201,
      json({{"id", 9}, {"path_with_namespace", std::string("/dana/") + TEAM_REPO + "/"}}).dump());
  // A 409 from the branch protection call does not stop the connect.
  answer("POST /api/v4/projects/9/protected_branches", 409, "{}");
  const json outcome = json::parse(call_ok("git_sync_gitlab_connect", record()).get<std::string>());
  EXPECT_FALSE(outcome.at("needs_choice").get<bool>());
  ASSERT_GE(seen().size(), 4u);
  // The third and fourth calls are the lookup by URL-encoded path and then the create.
  EXPECT_EQ(seen()[2].first, lookup);
  EXPECT_EQ(seen()[3].first, "POST /api/v4/projects");
  // Unlike GitHub, the project starts with a README.
  EXPECT_EQ(body_of("POST /api/v4/projects"), json({{"name", TEAM_REPO},
                                                    {"path", TEAM_REPO},
                                                    {"visibility", "private"},
                                                    {"description", TEAM_TEXT},
                                                    {"initialize_with_readme", true}}));
  // Pushing and merging need access level 40 and force pushes stay allowed. The saved username is
  // "oauth2" rather than the account name.
  EXPECT_EQ(body_of("POST /api/v4/projects/9/protected_branches"),
            json({{"name", "main"},
                  {"push_access_level", 40},
                  {"merge_access_level", 40},
                  {"allow_force_push", true}}));
  const auto config = hosts::read_git_config(team_dir());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote, git_.url(std::string("dana/") + TEAM_REPO, "localhost"));
  EXPECT_EQ(config->username, "oauth2");
  EXPECT_EQ(config->host_kind, "gitlab");
  EXPECT_FALSE(git_.users().empty()) << "the first sync reached the project";

  // A private project at the path is used as it is.
  answer(
      lookup.substr(0, 3) + lookup.substr(3), 200,
      json({{"visibility", "private"}, {"path_with_namespace", std::string("dana/") + TEAM_REPO}})
          .dump());
  call_ok("git_sync_gitlab_connect", record());
  EXPECT_EQ(count("POST /api/v4/projects"), 1u);
}

TEST_F(GitlabConnectTest, GroupsAndRefusals) {
  const std::string group_lookup = "GET /api/v4/projects/eng%2Ftools%2F" + std::string(TEAM_REPO);
  answer("GET /api/v4/namespaces/eng%2Ftools", 200, R"({"id":77})");
  answer("POST /api/v4/projects", 400, "not json");
  // Spaces and surrounding slashes are trimmed from the group, and it is URL-encoded for the
  // namespace and project lookups. Its id 77 goes into the create body, and a 400 body that is not
  // JSON reports "unknown error".
  EXPECT_EQ(call_error("git_sync_gitlab_connect", record({{"group", " /eng/tools/ "}})),
            "GitLab could not make the project (400): unknown error");
  EXPECT_EQ(count(group_lookup), 1u);
  EXPECT_EQ(body_of("POST /api/v4/projects")->at("namespace_id"), 77);

  struct Case {
    json extra;
    std::function<void()> host;
    std::string error;
  };
  // The refusals: a group that cannot be found, a group id given as text, an existing project that
  // is not private, a path containing "..", a path starting with '@', a token without the api
  // scope, and a username containing '/'.
  const std::vector<Case> cases = {
      {{{"group", "/eng/tools"}},
       [&] { answer("GET /api/v4/namespaces/eng%2Ftools", 404, "{}"); },
       "There is no group eng/tools on " + host() + " that you can make projects in."},
      {{{"group", "eng/tools"}},
       [&] { answer("GET /api/v4/namespaces/eng%2Ftools", 200, R"({"id":"77"})"); },
       "GitLab did not give the group's id."},
      {{},
       [&] {
         answer("GET /api/v4/projects/dana%2F" + std::string(TEAM_REPO), 200,
                R"({"visibility":"internal"})");
       },
       "A project named dana/" + std::string(TEAM_REPO) + " already exists on " + host() +
           " and is not private. Make it private on GitLab, or name another group."},
      {{},
       [&] {
         answer("POST /api/v4/projects", 201, R"({"id":3,"path_with_namespace":"dana/../x"})");
       },
       "GitLab did not give the project's path."},
      // A path that would carry the token to another place of the URL.
      {{},
       [&] {
         answer("POST /api/v4/projects", 201, R"({"path_with_namespace":"@elsewhere.test/x"})");
       },
       "GitLab did not give the project's path."},
      {{},
       [&] {
         answer("GET /api/v4/personal_access_tokens/self", 200, R"({"scopes":["read_user"]})");
       },
       "Making a project or adding people on GitLab needs a token with the api scope. The "
       "\"Create one on GitLab\" link makes one with it ticked."},
      {{},
       [&] { answer("GET /api/v4/user", 200, R"({"id":5,"username":"da/na"})"); },
       host() + " did not say whose token it is. Is that a GitLab server?"},
  };
  // Each case first drops any earlier lookup answer and restores the passing defaults (user
  // "dana", scope api, failing create), so that only the case's own answer can cause the refusal.
  for (const Case& c : cases) {
    gitlab_.forget("GET /api/v4/projects/dana%2F" + std::string(TEAM_REPO));
    answer("GET /api/v4/user", 200, R"({"id":5,"username":"dana"})");
    answer("GET /api/v4/personal_access_tokens/self", 200, R"({"scopes":["api"]})");
    answer("POST /api/v4/projects", 400, "{}");
    c.host();
    EXPECT_EQ(call_error("git_sync_gitlab_connect", record(c.extra)), c.error);
    // No refused case may write git.json.
    EXPECT_FALSE(std::filesystem::exists(team_dir() / "git.json")) << c.error;
  }
  // Once the server's token is removed, connect asks for a sign-in. No call in this test reached
  // the git server.
  core::keyring_delete_entry(hosts::format_gitlab_server_key(server_));
  EXPECT_EQ(call_error("git_sync_gitlab_connect", record()), "Sign in to " + host() + " first.");
  EXPECT_TRUE(git_.users().empty());
}

}  // namespace
}  // namespace orvu::teams::host_test
