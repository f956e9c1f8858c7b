// Connecting a space to a repository of the test git server, the choice when both sides hold
// data, and the commands that read, change, test and remove the connection.
#include <gtest/gtest.h>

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
using orvu::test::call;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;
namespace t = connect_texts;

// The only token the test server accepts; any other is refused.
constexpr const char* TOKEN = "tok";

json args(json record) {
  return {{"args", std::move(record)}};
}

// Leaves transport, username, author fields, connected_at and host_kind blank for the command to
// fill, and includes documents, chats and attachments; StatusConfigAndDisconnect shows the author
// being filled from the machine name.
json config_args(const std::string& remote, const std::string& branch = "main") {
  return {{"remote", remote},
          {"transport", ""},
          {"branch", branch},
          {"username", ""},
          {"author_name", ""},
          {"author_email", ""},
          {"include", {{"documents", true}, {"chats", true}, {"attachments", true}}},
          {"connected_at", ""},
          {"host_kind", ""}};
}

void add_node(const char* id, const char* title) {
  sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES (?1, "
      "'org-1', 'fact', ?2, 'text', '2026-03-01T10:00:00.000Z')",
      {id, title});
}

// Ordering by id makes the result comparable with the sorted id vectors the tests expect.
std::vector<std::string> node_ids() {
  std::vector<std::string> out;
  for (const json& row : sql_rows("SELECT id FROM kb_nodes WHERE org_id = 'org-1' ORDER BY id"))
    out.push_back(row[0].get<std::string>());
  return out;
}

// The answer of a command that answers with JSON text.
json parsed(const json& answer) {
  return json::parse(answer.get<std::string>());
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Credentials go to an in-memory store, so keyring_get_entry sees what the commands stored;
    // the connect lock pause is cut to 1 ms.
    prepare_process();
    core::set_credential_store_for_testing(store_);
    url_ = server_.create_repo("me/space");
    set_connect_lock_pause_for_testing(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Both overrides are cleared so later suites get the defaults.
    set_connect_lock_pause_for_testing(std::nullopt);
    core::set_credential_store_for_testing(nullptr);
  }

  // Activates the computer first so the command acts on its space. A nullopt token or join leaves
  // that key out of the record, which is how the missing-token refusal is reached; join carries a
  // join mode such as "add".
  json connect(Computer& c, std::optional<std::string> token = TOKEN,
               std::optional<std::string> join = std::nullopt) {
    c.activate();
    json record = {{"org_id", "org-1"}, {"config", config_args(url_)}};
    if (token) record["token"] = *token;
    if (join) record["join"] = *join;
    return parsed(call_ok("git_sync_connect", args(record)));
  }
  std::string connect_error(Computer& c, json config, std::optional<std::string> token = TOKEN) {
    c.activate();
    json record = {{"org_id", "org-1"}, {"config", std::move(config)}};
    if (token) record["token"] = *token;
    return call_error("git_sync_connect", args(record));
  }

  orvu::test::GitServer server_{TOKEN};
  std::string url_;
  std::shared_ptr<test::MemoryStore> store_ = std::make_shared<test::MemoryStore>();
};

TEST_F(ConnectTest, RefusalsLeaveTheSpaceUnconnected) {
  Computer a("a", url_, TOKEN);
  const std::string http = "http://" + url_.substr(8);
  struct Case {
    json config;
    std::optional<std::string> token;
    std::string error;
  };
  // Each refusal comes before anything is written: a blank remote, plain http, a folder path and
  // an absent token each give their own text, and no git.json appears.
  const std::vector<Case> cases = {
      {config_args("   "), TOKEN, std::string(t::ENTER_URL)},
      {config_args(http), TOKEN, std::string(t::PLAIN_HTTP)},
      {config_args("/mnt/share/space"), TOKEN, std::string(t::NOT_WEB)},
      {config_args(url_), std::nullopt, std::string(t::ENTER_TOKEN)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connect_error(a, c.config, c.token), c.error) << c.config.dump();
    EXPECT_FALSE(std::filesystem::exists(a.space_dir() / "git.json"));
  }
  // No request for info/refs means none of these refusals reached the git server.
  for (const std::string& path : server_.paths())
    EXPECT_EQ(path.find("info/refs"), std::string::npos) << "no git request: " << path;
}

TEST_F(ConnectTest, PublicRepositoryIsRefusedBeforeAnythingIsStored) {
  Computer a("a", url_, TOKEN);
  std::string seen_token;
  // Answers only the host's project API (paths starting /api/v4/projects/), recording the
  // PRIVATE-TOKEN header and reporting the project as public; returning false lets every other
  // request through to the git server.
  server_.set_interceptor([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/v4/projects/", 0) != 0) return false;
    seen_token = req.get_header_value("PRIVATE-TOKEN");
    res.set_content(R"({"visibility":"public"})", "application/json");
    return true;
  });
  // The token is padded with spaces; seeing exactly TOKEN at the server shows it is trimmed before
  // use, and the refusal leaves neither git.json nor a keyring entry.
  EXPECT_EQ(connect_error(a, config_args(url_), " " + std::string(TOKEN) + " "), t::GITLAB_PUBLIC);
  EXPECT_EQ(seen_token, TOKEN) << "the visibility question carries the given token";
  EXPECT_FALSE(std::filesystem::exists(a.space_dir() / "git.json"));
  EXPECT_FALSE(core::keyring_get_entry(url_).has_value());
}

TEST_F(ConnectTest, WrongTokenFailsTheFirstSyncAndKeepsTheSettings) {
  Computer a("a", url_, "wrong");
  // With a wrong token the settings are written before the first sync, which the server refuses,
  // and nothing is imported.
  const std::string error = connect_error(a, config_args(url_), "wrong");
  EXPECT_FALSE(error.empty());
  EXPECT_GT(server_.refused(), 0u);
  EXPECT_TRUE(std::filesystem::exists(a.space_dir() / "git.json"));
  EXPECT_TRUE(node_ids().empty());
}

TEST_F(ConnectTest, TeamSpaceOnAnUnknownHostIsRefused) {
  Computer a("a", url_, TOKEN);
  const std::string team = test::TEAM_ID;
  // Makes the space a team space with org-1 as an active member, so the refusal is about the host
  // and not about membership.
  sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Team', ?1, 'team')",
          {team});
  sql_run(
      "INSERT INTO space_members (space_id, user_id, role, status, joined_at, updated_at) VALUES "
      "(?1, 'org-1', 'member', 'active', '2026-01-01', '2026-01-01')",
      {team});
  // The host check comes before any request: the server sees no path at all.
  const std::string error =
      call_error("git_sync_connect", args({{"org_id", team}, {"config", config_args(url_)}}));
  EXPECT_EQ(error, t::TEAM_HOST);
  EXPECT_TRUE(server_.paths().empty());
}

TEST_F(ConnectTest, FirstComputerUploadsSecondWithoutDataJoins) {
  Computer a("a", url_, TOKEN);
  add_node("n1", "Pump seal");
  // The first computer holds data and the repository is empty, so it uploads without a choice and
  // counts its one local node.
  const json first = connect(a);
  EXPECT_FALSE(first["needs_choice"].get<bool>()) << first.dump();
  EXPECT_TRUE(first["report"]["pushed"].get<bool>()) << first.dump();
  EXPECT_EQ(first["local"]["nodes"], 1);

  Computer b("b", url_, TOKEN);
  // The second computer has no local data, so it joins without a choice, reports the remote's node
  // count and the machines already in it, and takes n1.
  const json second = connect(b);
  EXPECT_FALSE(second["needs_choice"].get<bool>()) << second.dump();
  EXPECT_EQ(second["remote"]["nodes"], 1);
  EXPECT_EQ(second["remote"]["machines"], json::array({"a"}));
  EXPECT_EQ(node_ids(), std::vector<std::string>{"n1"});
  // Exactly one sync log row, with the remote address as its path.
  const json log = sql_rows("SELECT path FROM sync_log WHERE kind = 'sync'");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], url_);
}

TEST_F(ConnectTest, BothSidesWithDataAskAndEachChoiceCarriesItOut) {
  struct Case {
    std::string mode;
    std::vector<std::string> nodes;
  };
  // add keeps both sides' nodes; replace and mirror leave only the repository's n1.
  const std::vector<Case> cases = {
      {"add", {"n1", "n2"}},
      {"replace", {"n1"}},
      {"mirror", {"n1"}},
  };
  for (const Case& c : cases) {
    // Each case uses its own repository, so an earlier case's push cannot show up in a later one.
    url_ = server_.create_repo("me/space-" + c.mode);
    Computer a("a", url_, TOKEN);
    add_node("n1", "Pump seal");
    ASSERT_FALSE(connect(a)["needs_choice"].get<bool>());

    Computer b("b", url_, TOKEN);
    add_node("n2", "Valve");
    // Both computers now hold one node each, so the connect stops and asks instead of syncing.
    const json asked = connect(b);
    ASSERT_TRUE(asked["needs_choice"].get<bool>()) << asked.dump();
    EXPECT_TRUE(asked["report"].is_null());
    EXPECT_EQ(asked["remote"]["nodes"], 1);
    EXPECT_EQ(asked["local"]["nodes"], 1);
    EXPECT_EQ(node_ids(), std::vector<std::string>{"n2"}) << "nothing removed before the choice";
    EXPECT_TRUE(sql_rows("SELECT 1 FROM sync_log WHERE kind = 'sync'").empty());
    // No other sync path may merge the two sides while the question is open.
    EXPECT_EQ(call_error("git_sync_now", args({{"org_id", "org-1"}})), t::CHOICE_PENDING);
    EXPECT_EQ(call_error("git_sync_run", args({{"org_id", "org-1"}})), t::CHOICE_PENDING);

    // Join modes are case-sensitive: "Mirror" is refused and the choice stays open.
    EXPECT_EQ(call_error("git_sync_join", args({{"org_id", "org-1"}, {"mode", "Mirror"}})),
              t::CHOOSE_MODE);
    const json joined =
        parsed(call_ok("git_sync_join", args({{"org_id", "org-1"}, {"mode", c.mode}})));
    EXPECT_FALSE(joined["needs_choice"].get<bool>());
    EXPECT_TRUE(joined["report"]["pushed"].get<bool>()) << joined.dump();
    EXPECT_EQ(node_ids(), c.nodes) << c.mode;
    EXPECT_FALSE(join_choice_pending(b.space_dir()));

    // What a replaced side held never reaches the repository as a deletion.
    a.activate();
    // Syncing the first computer afterwards must leave it with the same ids: under add it gains
    // n2, and under replace and mirror it keeps only n1.
    EXPECT_EQ(call("git_sync_now", args({{"org_id", "org-1"}})).ok, true);
    EXPECT_EQ(node_ids(), c.nodes) << c.mode << " on the first computer";
  }
}

// replace takes only the knowledge; mirror takes cases and workspace files too, with each
// removed thing kept at hand (trash, versions).
TEST_F(ConnectTest, MirrorAlsoTakesCasesAndWorkspaceFilesReplaceKeepsThem) {
  // Both modes start from the same state: the second computer holds node n2, investigation case-b,
  // workspace file notes/mine.md and .orvu/state.
  for (const std::string mode : {"replace", "mirror"}) {
    url_ = server_.create_repo("me/cases-" + mode);
    Computer a("a", url_, TOKEN);
    add_node("n1", "Pump seal");
    ASSERT_FALSE(connect(a)["needs_choice"].get<bool>());

    Computer b("b", url_, TOKEN);
    add_node("n2", "Valve");
    sql_run(
        "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('case-b', 'org-1', "
        "'Leak', 'user-1')");
    orvu::test::write_file(b.workspace() / "notes" / "mine.md", "only here\n");
    orvu::test::write_file(b.workspace() / ".orvu" / "state", "kept");
    ASSERT_TRUE(connect(b)["needs_choice"].get<bool>());
    ASSERT_TRUE(parsed(call_ok("git_sync_join",
                               args({{"org_id", "org-1"}, {"mode", mode}})))["report"]["pushed"]
                    .get<bool>());

    const bool mirror = mode == "mirror";
    EXPECT_EQ(node_ids(), std::vector<std::string>{"n1"}) << mode;
    // Mirror removes case-b and notes/mine.md while replace keeps them; .orvu/state survives
    // either mode, and neither mode leaves sync tombstones.
    EXPECT_EQ(sql_rows("SELECT id FROM investigations").size(), mirror ? 0u : 1u) << mode;
    EXPECT_EQ(std::filesystem::exists(b.workspace() / "notes" / "mine.md"), !mirror) << mode;
    EXPECT_TRUE(std::filesystem::exists(b.workspace() / ".orvu" / "state")) << mode;
    if (mirror) {
      EXPECT_EQ(sql_rows("SELECT 1 FROM deleted_records WHERE record_id = 'case-b'").size(), 1u);
      EXPECT_EQ(sql_rows("SELECT 1 FROM versions WHERE path = 'notes/mine.md'").size(), 1u);
    }
    EXPECT_TRUE(sql_rows("SELECT 1 FROM sync_tombstones").empty()) << mode;
  }
}

TEST_F(ConnectTest, JoinAfterAStartOverTakesAFreshCopyAndSyncsAgain) {
  Computer a("a", url_, TOKEN);
  add_node("n1", "Pump seal");
  connect(a);
  Computer b("b", url_, TOKEN);
  add_node("n2", "Valve");
  EXPECT_TRUE(connect(b)["needs_choice"].get<bool>());
  // Join modes passed to git_sync_connect are checked the same way: "Add" is unknown.
  EXPECT_EQ(call_error("git_sync_connect",
                       args({{"org_id", "org-1"}, {"config", config_args(url_)}, {"join", "Add"}})),
            "Unknown join mode: Add");
  ASSERT_TRUE(parsed(call_ok("git_sync_join",
                             args({{"org_id", "org-1"}, {"mode", "add"}})))["report"]["pushed"]
                  .get<bool>());

  // Setting reset_by to "a" in the second computer's config marks the repository as started over
  // from a. A marker file is left in the working copy to show whether the next join clones afresh.
  hosts::GitConfig config = *hosts::read_git_config(b.space_dir());
  config.reset_by = "a";
  hosts::git_sync_write_config(b.space_dir(), config);
  const std::string marker = b.repo_dir() / "stale.txt";
  orvu::test::write_file(marker, "left from the old history");
  // While reset_by is set, git_sync_now refuses with a message naming the computer that started
  // over.
  EXPECT_NE(call_error("git_sync_now", args({{"org_id", "org-1"}})).find("started over from a"),
            std::string::npos);

  // Joining with replace clears reset_by, removes the marker by making the working copy anew, and
  // takes n1 and n2 from the repository, which the earlier add pushed; a plain sync then succeeds.
  const json joined =
      parsed(call_ok("git_sync_join", args({{"org_id", "org-1"}, {"mode", "replace"}})));
  EXPECT_TRUE(joined["report"]["pushed"].get<bool>()) << joined.dump();
  EXPECT_FALSE(hosts::read_git_config(b.space_dir())->reset_by.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the working copy was made afresh";
  EXPECT_EQ(node_ids(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(call("git_sync_now", args({{"org_id", "org-1"}})).ok);
}

TEST_F(ConnectTest, StatusConfigAndDisconnect) {
  Computer a("a", url_, TOKEN);
  // Before connecting, status has no config, no token, no machines, zero bytes, no head and no
  // last outcome.
  const json before = parsed(call_ok("git_sync_status", args({{"org_id", "org-1"}})));
  EXPECT_TRUE(before["config"].is_null());
  EXPECT_FALSE(before["has_token"].get<bool>());
  EXPECT_EQ(before["machines"], json::array());
  EXPECT_EQ(before["repo_bytes"], 0);
  EXPECT_TRUE(before["head"].is_null());
  EXPECT_TRUE(before["last"].is_null());

  add_node("n1", "Pump seal");
  connect(a);
  const json text = call_ok("git_sync_status", args({{"org_id", "org-1"}}));
  const json status = parsed(text);
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order the command wrote them, so this checks the order of the
  // status text and not only its contents.
  const auto ordered = nlohmann::ordered_json::parse(text.get<std::string>());
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "has_token", "machine", "machines", "last",
                                            "repo_bytes", "head"}));
  EXPECT_EQ(status["config"]["remote"], url_);
  EXPECT_EQ(status["config"]["author_name"], "Orvu on a");
  EXPECT_EQ(status["config"]["author_email"], "machine-a@" + std::string(t::AUTHOR_MAIL_DOMAIN));
  EXPECT_TRUE(status["has_token"].get<bool>());
  EXPECT_EQ(status["machine"]["name"], "a");
  ASSERT_EQ(status["machines"].size(), 1u);
  EXPECT_EQ(status["machines"][0]["id"], "machine-a");
  EXPECT_GT(status["repo_bytes"].get<std::uint64_t>(), 0u);
  // The head is given as a 10-character string.
  EXPECT_EQ(status["head"].get<std::string>().size(), 10u);
  EXPECT_EQ(status["last"]["kind"], "sync");

  const json config = parsed(call_ok("git_sync_config", args({{"org_id", "org-1"}})));
  EXPECT_EQ(config["config"]["branch"], "main");
  EXPECT_TRUE(config["has_token"].get<bool>());

  // Disconnect answers null, removes git.json, the working copy and the stored token, and keeps
  // local data; the second disconnect at the end shows it also answers null when nothing is
  // connected.
  EXPECT_EQ(call_ok("git_sync_disconnect", args({{"org_id", "org-1"}})), "null");
  EXPECT_FALSE(std::filesystem::exists(a.space_dir() / "git.json"));
  EXPECT_FALSE(std::filesystem::exists(a.repo_dir()));
  EXPECT_FALSE(core::keyring_get_entry(url_).has_value());
  EXPECT_EQ(node_ids(), std::vector<std::string>{"n1"}) << "local data stays";
  const json after = parsed(call_ok("git_sync_config", args({{"org_id", "org-1"}})));
  EXPECT_TRUE(after["config"].is_null());
  EXPECT_FALSE(after["has_token"].get<bool>());
  EXPECT_EQ(call_ok("git_sync_disconnect", args({{"org_id", "org-1"}})), "null");
}

TEST_F(ConnectTest, UpdateKeepsOrStartsTheWorkingCopyAfresh) {
  Computer a("a", url_, TOKEN);
  connect(a);
  ASSERT_TRUE(std::filesystem::exists(a.repo_dir()));
  // An empty branch keeps the stored main, and changing only auto keeps the working copy.
  json edited = config_args(url_, "");
  edited["auto"] = false;
  const json same =
      parsed(call_ok("git_sync_update", args({{"org_id", "org-1"}, {"config", edited}})));
  EXPECT_EQ(same["config"]["branch"], "main");
  EXPECT_FALSE(same["config"]["auto"].get<bool>());
  EXPECT_TRUE(std::filesystem::exists(a.repo_dir())) << "nothing removed for auto alone";

  // A new branch removes the working copy so the next sync starts afresh.
  const json moved = parsed(call_ok(
      "git_sync_update", args({{"org_id", "org-1"}, {"config", config_args(url_, "other")}})));
  EXPECT_EQ(moved["config"]["branch"], "other");
  EXPECT_FALSE(std::filesystem::exists(a.repo_dir()));

  // A new address is vetted like a new connection: a public one changes nothing.
  const std::string elsewhere = server_.create_repo("me/public");
  server_.set_interceptor([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/v4/projects/", 0) != 0) return false;
    res.set_content(R"({"visibility":"public"})", "application/json");
    return true;
  });
  // Refused with GITLAB_PUBLIC, the stored remote stays url_; a plain http address is refused as
  // well.
  EXPECT_EQ(call_error("git_sync_update",
                       args({{"org_id", "org-1"}, {"config", config_args(elsewhere)}})),
            t::GITLAB_PUBLIC);
  EXPECT_EQ(hosts::read_git_config(a.space_dir())->remote, url_);
  EXPECT_EQ(call_error("git_sync_update",
                       args({{"org_id", "org-1"}, {"config", config_args("http://x/y.git")}})),
            t::PLAIN_HTTP);
}

TEST_F(ConnectTest, TestReportsReachabilityAndTheBranch) {
  Computer a("a", url_, TOKEN);
  auto test = [&](json record) { return parsed(call_ok("git_sync_test", args(record))); };
  // The repository has no commits yet, so it is reachable but branch main is missing; the test
  // server is of kind other with unknown visibility.
  const json empty = test({{"remote", url_}, {"token", TOKEN}});
  EXPECT_TRUE(empty["reachable"].get<bool>()) << empty.dump();
  EXPECT_FALSE(empty["branch_found"].get<bool>());
  EXPECT_EQ(empty["message"], t::BRANCH_MISSING);
  EXPECT_EQ(empty["host_kind"], "other");
  EXPECT_EQ(empty["visibility"], "unknown");

  add_node("n1", "Pump seal");
  connect(a);
  // With the remote padded with spaces and a blank token, the remote is trimmed and the token
  // stored by the connect is used.
  const json found = test({{"remote", " " + url_ + " "}, {"token", "  "}});
  EXPECT_TRUE(found["branch_found"].get<bool>()) << "the stored token is used: " << found.dump();
  EXPECT_EQ(found["message"], "Reachable; branch main found.");

  // A wrong token makes it unreachable with a message, and no probe directory is left under the
  // app's sync folder; a blank remote asks for a URL.
  const json refused = test({{"remote", url_}, {"token", "wrong"}});
  EXPECT_FALSE(refused["reachable"].get<bool>());
  EXPECT_FALSE(refused["message"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::exists(a.app_dir() / "sync" / "probe"));
  EXPECT_EQ(call_error("git_sync_test", args({{"remote", " "}})), t::ENTER_URL);
}

}  // namespace
}  // namespace orvu::gitsync::engine_test
