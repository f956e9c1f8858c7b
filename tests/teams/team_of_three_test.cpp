// Three people, each on a data folder of their own with its own `orvu --headless`, share one team
// space through one repository on the local https git server: each sees the others' edits, and a
// member who left takes the space off their computer and receives nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/spaces.hpp"
#include "core/time_text.hpp"
#include "hosts/git_config.hpp"
#include "hosts/token_store.hpp"
#include "support/app_fixture.hpp"
#include "support/git_server.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::teams::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* TEAM = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";
constexpr const char* TOKEN = "team-token";

json args(json record) {
  return {{"args", std::move(record)}};
}

class Person {
 public:
  Person(const fs::path& data_home, const std::string& id, const std::string& role,
         const std::string& remote)
      : id_(id), page_(data_home.string()) {
    hosts::GitConfig config;
    config.remote = remote;
    config.transport = "https";
    config.branch = "main";
    config.username = "git";
    config.author_name = id;
    config.author_email = id + "@example.test";
    config.include = hosts::SyncInclude{true, true, true};
    config.connected_at = "2026-01-01T00:00:00.000Z";
    config.host_kind = "other";
    hosts::git_sync_write_config(core::space_sync_dir(data_home / "com.orvu.app", TEAM, true).dir,
                                 config);
    EXPECT_TRUE(ok("git_sync_set_context", args({{"org_id", id}})).is_string());
    orvu::test::PersonSpaces spaces{.person = id,
                                    .name = id,
                                    .email = id + "@x.example",
                                    .team = TEAM,
                                    .team_name = "Etch team",
                                    .role = role,
                                    .joined_at = *core::format_time_ms(core::now_ms())};
    for (const orvu::test::SqlStep& step : orvu::test::person_spaces_sql(spaces))
      sql(step.sql, step.params);
  }

  json call(const std::string& command, const json& arguments) {
    return page_.call(command, arguments);
  }
  json ok(const std::string& command, const json& arguments) {
    const json reply = call(command, arguments);
    EXPECT_TRUE(reply.contains("ok")) << id_ << " " << command << ": " << reply.dump();
    return reply.value("ok", json());
  }
  json sql(const std::string& statement, json params = json::array(), const char* method = "run") {
    return ok("db_execute",
              args({{"sql", statement}, {"params", std::move(params)}, {"method", method}}));
  }
  json rows(const std::string& statement, json params = json::array()) {
    return sql(statement, std::move(params), "all").value("rows", json::array());
  }
  void write_node(const std::string& node, const std::string& content) {
    sql("INSERT INTO kb_nodes (id, org_id, node_type, title, content, source) VALUES (?1, ?2, "
        "'procedure', ?1, ?3, 'manual') ON CONFLICT(id) DO UPDATE SET content = excluded.content, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
        {node, TEAM, content});
  }
  json team_nodes() {
    return rows("SELECT id, content FROM kb_nodes WHERE org_id = ?1 ORDER BY id", {TEAM});
  }
  json sync() {
    const json answer = ok("git_sync_now", args({{"org_id", TEAM}}));
    const json report = answer.is_string() ? json::parse(answer.get<std::string>()) : json();
    EXPECT_TRUE(report.value("pushed", false) || !report.value("committed", true))
        << id_ << ": " << report.dump();
    return report;
  }

 private:
  std::string id_;
  orvu::test::HeadlessPage page_;
};

TEST(TeamOfThree, EachSeesTheOthersEditsAndOneWhoLeftNoLonger) {
  orvu::test::GitServer server(TOKEN);
  const std::string remote = server.create_repo("team");
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string());
  // The three processes share this session's Secret Service, as three computers would each
  // hold the token in their own.
  hosts::store_repo_signin(remote, TOKEN);
  orvu::test::TempDir root;

  Person ann(root.path() / "ann", "ann", "owner", remote);
  Person bob(root.path() / "bob", "bob", "member", remote);
  Person cy(root.path() / "cy", "cy", "member", remote);
  ann.write_node("n-ann", "ann's procedure");
  bob.write_node("n-bob", "bob's procedure");
  cy.write_node("n-cy", "cy's procedure");
  // Two rounds: everyone's edits reach the repository, then everyone takes them in.
  for (int round = 0; round < 2; ++round)
    for (Person* p : {&ann, &bob, &cy}) p->sync();
  const json all = json::parse(
      R"([["n-ann","ann's procedure"],["n-bob","bob's procedure"],["n-cy","cy's procedure"]])");
  for (Person* p : {&ann, &bob, &cy}) EXPECT_EQ(p->team_nodes(), all);
  EXPECT_EQ(cy.rows("SELECT user_id, role, status FROM space_members WHERE space_id = ?1 ORDER "
                    "BY user_id",
                    {TEAM}),
            json::parse(R"([["ann","owner","active"],["bob","member","active"],
                            ["cy","member","active"]])"));

  // An edit of another's record travels too.
  bob.write_node("n-ann", "ann's procedure, checked by bob");
  bob.sync();
  ann.sync();
  EXPECT_EQ(ann.rows("SELECT content FROM kb_nodes WHERE id = 'n-ann'"),
            json::parse(R"([["ann's procedure, checked by bob"]])"));

  const json left = cy.ok("space_leave", args({{"org_id", TEAM}}));
  EXPECT_EQ(left["confirmed"], true) << left.dump();
  EXPECT_EQ(left["shared_computer"], false);
  EXPECT_TRUE(cy.team_nodes().empty());
  EXPECT_EQ(
      cy.rows("SELECT status FROM space_members WHERE space_id = ?1 AND user_id = 'cy'", {TEAM}),
      json::parse(R"([["removed"]])"));
  EXPECT_FALSE(fs::exists(
      core::space_sync_dir(root.path() / "cy" / "com.orvu.app", TEAM, true).dir / "git.json"));
  // Cy's computer gave up its stored token with the space; Ann's and Bob's keep theirs.
  hosts::store_repo_signin(remote, TOKEN);

  ann.write_node("n-ann-2", "after cy left");
  ann.sync();
  bob.sync();
  EXPECT_EQ(bob.rows("SELECT content FROM kb_nodes WHERE id = 'n-ann-2'"),
            json::parse(R"([["after cy left"]])"));
  EXPECT_EQ(bob.rows("SELECT status, left_at IS NOT NULL FROM space_members WHERE space_id = ?1 "
                     "AND user_id = 'cy'",
                     {TEAM}),
            json::parse(R"([["removed",1]])"));
  // Cy receives nothing more: the space is no longer one of Cy's.
  EXPECT_EQ(cy.call("git_sync_now", args({{"org_id", TEAM}})).value("error", json()),
            "This space is not one of yours.");
  EXPECT_TRUE(cy.team_nodes().empty());
  EXPECT_TRUE(cy.rows("SELECT 1 FROM kb_nodes WHERE id = 'n-ann-2'").empty());
  // Cy's former space has nothing left on this computer.
  EXPECT_EQ(cy.ok("space_former", json::object()), json::array());
}

}  // namespace
}  // namespace orvu::teams::test
