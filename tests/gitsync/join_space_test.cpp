// Joining a team space from its repository's address: the test git server holds the team's
// repository and answers the GitLab REST calls for the same address, as a GitLab server does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "engine_fixture.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/connect_texts.hpp"
#include "hosts/git_config.hpp"
#include "sync_fixture.hpp"

namespace orvu::gitsync::engine_test {
namespace {

using nlohmann::json;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;
namespace t = connect_texts;

// The server is built with this token and the interceptor demands it in PRIVATE-TOKEN, so one
// value signs both the git traffic and the REST calls.
constexpr const char* TOKEN = "tok";

// The engine calls take their arguments wrapped under an "args" key; this adds that wrapper.
json args(json record) {
  return {{"args", std::move(record)}};
}

// The engine answers with JSON text held inside a JSON string; this parses that inner text and
// throws if it is not JSON.
json parsed(const json& answer) {
  return json::parse(answer.get<std::string>());
}

// Only the remote and the branch are set. Transport, username, author fields and host_kind stay
// empty, and documents, chats and attachments are all included.
json config_args(const std::string& remote) {
  return {{"remote", remote},
          {"transport", ""},
          {"branch", "main"},
          {"username", ""},
          {"author_name", ""},
          {"author_email", ""},
          {"include", {{"documents", true}, {"chats", true}, {"attachments", true}}},
          {"connected_at", ""},
          {"host_kind", ""}};
}

// Each test gets a fresh git server, an in-memory credential store, and a REST interceptor whose
// membership answer follows listed_.
class JoinSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process is prepared before the store is installed, so every credential read in the test
    // goes to store_.
    prepare_process();
    core::set_credential_store_for_testing(store_);
    // TearDown puts the connect lock pause back with nullopt.
    set_connect_lock_pause_for_testing(std::chrono::milliseconds(1));
    // The same server answers as a GitLab for the team's project.
    server_.set_interceptor([this](const httplib::Request& req, httplib::Response& res) {
      // Returning false hands every path outside /api/v4/ to the git server itself.
      if (req.path.rfind("/api/v4/", 0) != 0) return false;
      // A missing or wrong token ends the request here with 401.
      if (req.get_header_value("PRIVATE-TOKEN") != TOKEN) {
        res.status = 401;
        return true;
      }
      if (req.path == "/api/v4/user") {
        res.set_content(R"({"id":7,"username":"dana"})", "application/json");
      } else if (req.path.find("/members/all/") != std::string::npos) {
        if (listed_)
          res.set_content(R"({"access_level":40})", "application/json");
        else
          res.status = 404;
      } else if (req.path.rfind("/api/v4/projects/", 0) == 0) {
        res.set_content(R"({"id":1,"visibility":"private"})", "application/json");
      } else {
        // Any other REST path under /api/v4/ is unknown and answers 404.
        res.status = 404;
      }
      return true;
    });
  }
  // Both test hooks are undone so later tests see the defaults again.
  void TearDown() override {
    set_connect_lock_pause_for_testing(std::nullopt);
    core::set_credential_store_for_testing(nullptr);
  }

  // The owner's computer sends the team space with one node to the repository.
  void send_team_space(Computer& owner, const std::string& url) {
    // sql_run and call_ok take no computer, so the owner is activated first to make them act on
    // its data.
    owner.activate();
    sql_run(
        "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES (?1, 'Etch team', "
        "?1, 'team', '2026-01-02T00:00:00.000Z')",
        {test::TEAM_ID});
    sql_run(
        "INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
        "updated_at) VALUES (?1, 'org-1', 'owner', 'Dana', 'active', '2026-01-02T00:00:00.000Z', "
        "'2026-01-02T00:00:00.000Z')",
        {test::TEAM_ID});
    sql_run(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES ('t1', "
        "?1, 'fact', 'Chamber leak', 'text', '2026-03-01T10:00:00.000Z')",
        {test::TEAM_ID});
    // If the connect does not push, the ASSERT ends only this helper, and the calling test goes on
    // with a failure recorded.
    const json outcome = parsed(
        call_ok("git_sync_connect",
                args({{"org_id", test::TEAM_ID}, {"config", config_args(url)}, {"token", TOKEN}})));
    ASSERT_TRUE(outcome["report"]["pushed"].get<bool>()) << outcome.dump();
  }

  // A nullopt token leaves the "token" key out entirely. The display name is padded on both sides,
  // and the tests expect it back trimmed.
  json join(const std::string& remote, std::optional<std::string> token = TOKEN) {
    json record = {{"remote", remote}, {"display_name", " Dana R. "}};
    if (token) record["token"] = *token;
    return args(record);
  }

  // Reports whether any entry under spaces/ starts with ".join-". A missing folder or an iteration
  // error yields false.
  static bool staging_left(const Computer& c) {
    std::error_code ec;
    for (fs::directory_iterator it(c.space_dir() / "spaces", ec), end; !ec && it != end; ++it)
      if (it->path().filename().string().rfind(".join-", 0) == 0) return true;
    return false;
  }

  orvu::test::GitServer server_{TOKEN};
  // The interceptor runs on the server's threads while the test flips this flag, hence the atomic.
  std::atomic<bool> listed_{true};
  // Shared with the credential hook in SetUp. A test may swap it for a fresh store.
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
};

TEST_F(JoinSpaceTest, JoinsTheTeamSpaceItsRepositoryHoldsAndSyncsIt) {
  const std::string url = server_.create_repo("etch/team");
  Computer owner("a", url, TOKEN);
  send_team_space(owner, url);

  // The laptop already knows the team and holds a removed membership that left in 2030. This
  // checks that a rejoin stamps a later joined_at.
  Computer laptop("b", url, TOKEN);
  sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Etch team', ?1, 'team')",
          {test::TEAM_ID});
  sql_run(
      "INSERT INTO space_members (space_id, user_id, role, status, joined_at, updated_at, "
      "left_at) VALUES (?1, 'org-1', 'member', 'removed', '2026-01-02T00:00:00.000Z', "
      "'2030-01-01T00:00:00.000Z', '2030-01-01T00:00:00.000Z')",
      {test::TEAM_ID});
  // The address is padded with spaces and ends in "//". It still has to match the repository the
  // owner pushed.
  const json answer = parsed(call_ok("git_sync_join_space", join("  " + url + "//  ")));
  EXPECT_EQ(answer["space_id"], test::TEAM_ID);
  EXPECT_EQ(answer["name"], "Etch team");
  EXPECT_FALSE(answer["outcome"]["needs_choice"].get<bool>());
  EXPECT_TRUE(answer["outcome"]["report"]["pushed"].get<bool>()) << answer.dump();
  // A successful join leaves no staging folder behind.
  EXPECT_FALSE(staging_left(laptop));

  EXPECT_EQ(sql_rows("SELECT title FROM kb_nodes WHERE org_id = ?1", {test::TEAM_ID}),
            json::array({json::array({"Chamber leak"})}));
  EXPECT_EQ(sql_rows("SELECT name, kind FROM organizations WHERE id = ?1", {test::TEAM_ID}),
            json::array({json::array({"Etch team", "team"})}));
  // They had left this space here: they come back, later than they left.
  const json member = sql_rows(
      "SELECT display_name, status, left_at, joined_at > '2030-01-01T00:00:00.000Z' FROM "
      "space_members WHERE space_id = ?1 AND user_id = 'org-1'",
      {test::TEAM_ID});
  EXPECT_EQ(member, json::array({json::array({"Dana R.", "active", nullptr, 1})}));
  // The joined space's git config records the address as given to the server, the host kind found
  // over REST, oauth2 as the username and an author name built from the computer's name.
  const core::SpaceFolder folder = core::space_sync_dir(laptop.app_dir(), test::TEAM_ID, true);
  const auto config = hosts::read_git_config(folder.dir);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->remote, url);
  EXPECT_EQ(config->host_kind, "gitlab");
  EXPECT_EQ(config->username, "oauth2");
  EXPECT_EQ(config->author_name, "Orvu on b");

  // Joining again the same repository (written apart) only refreshes the membership.
  const json again = parsed(call_ok("git_sync_join_space", join(url + "/")));
  // With every other field null, no sync ran on the second join.
  EXPECT_EQ(
      again["outcome"],
      json(
          {{"needs_choice", false}, {"remote", nullptr}, {"local", nullptr}, {"report", nullptr}}));
  // Another repository holding the same space.
  const std::string other = server_.create_repo("etch/other");
  // Pushing the team repository's main into etch/other makes a second repository hold the same
  // space, which the join must refuse.
  std::string out;
  ASSERT_EQ(
      orvu::test::run_git(server_.repo_path("etch/team"),
                          {"push", "-q", server_.repo_path("etch/other").string(), "main"}, &out),
      0)
      << out;
  EXPECT_EQ(call_error("git_sync_join_space", join(other)), t::OTHER_REPO_ALREADY);
  EXPECT_FALSE(staging_left(laptop));
}

// Every refusal below has to leave neither a staging folder nor a team space folder.
TEST_F(JoinSpaceTest, RefusalsLeaveNoSpaceBehind) {
  const std::string empty = server_.create_repo("etch/empty");
  const std::string personal = server_.create_repo("me/personal");
  Computer a("a", personal, TOKEN);
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES ('n1', "
      "'org-1', 'fact', 'Mine', 'text', '2026-03-01T10:00:00.000Z')");
  // The personal repository gets computer a's personal space, so joining it later must fail as not
  // a team repository.
  ASSERT_TRUE(parsed(call_ok("git_sync_connect", args({{"org_id", "org-1"},
                                                       {"config", config_args(personal)},
                                                       {"token", TOKEN}})))["report"]["pushed"]
                  .get<bool>());
  // A fresh store replaces the one a's connect wrote into, so b starts with no saved token.
  store_ = std::make_shared<test::MemoryStore>();
  core::set_credential_store_for_testing(store_);

  Computer b("b", empty, TOKEN);
  struct Case {
    std::string remote;
    std::optional<std::string> token;
    std::string error;
  };
  // The order runs from address checks to the token check, then to what the repository holds: an
  // empty repository, then a personal one.
  const std::vector<Case> cases = {
      {" /// ", TOKEN, std::string(t::PASTE_TEAM_ADDRESS)},
      {"http://127.0.0.1/etch/team", TOKEN, std::string(t::PLAIN_HTTP)},
      {"https://g\xd1\x96thub.com/etch/team", TOKEN, std::string(t::LOOK_ALIKE_SERVER)},
      {empty, "   ", std::string(t::ENTER_TOKEN)},
      {empty, TOKEN, std::string(t::TEAM_REPO_EMPTY)},
      {personal, TOKEN, std::string(t::NOT_A_TEAM_REPO)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_error("git_sync_join_space", join(c.remote, c.token)), c.error) << c.remote;
    EXPECT_FALSE(staging_left(b)) << c.remote;
    EXPECT_FALSE(fs::exists(b.space_dir() / "spaces" / test::TEAM_ID)) << c.remote;
  }

  const std::string team = server_.create_repo("etch/team");
  Computer owner("c", team, TOKEN);
  send_team_space(owner, team);
  // The owner computer c was active last, so b is made active again before the refused join.
  b.activate();
  // The members endpoint now answers 404. rfind(prefix, 0) == 0 checks only that the message
  // starts with the given words.
  listed_ = false;
  const std::string refused = call_error("git_sync_join_space", join(team));
  EXPECT_EQ(refused.rfind("The team's host no longer lists you in this project (etch/team on ", 0),
            0u)
      << refused;
  // The refusal writes no membership row for the team.
  EXPECT_TRUE(sql_rows("SELECT 1 FROM space_members WHERE space_id = ?1", {test::TEAM_ID}).empty());
}

}  // namespace
}  // namespace orvu::gitsync::engine_test
