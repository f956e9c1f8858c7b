// Two computers of one person, each its own data folder and its own `orvu --headless`, sync one
// space through a repository on the local https git server, as the page drives them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "headless_computer.hpp"
#include "hosts/git_config.hpp"
#include "hosts/token_store.hpp"
#include "support/git_server.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::gitsync::test {
namespace {

using nlohmann::json;

constexpr const char* PERSON = HEADLESS_PERSON;

json args(json record) {
  return call_args(std::move(record));
}

TEST(HeadlessSync, TwoComputersOfOnePersonShareANodeAFileAndADeletion) {
  orvu::test::GitServer server("e2e-token");
  const std::string remote = server.create_repo("space");
  const std::string ca = orvu::test::GitServer::ca_file().string();
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", ca);
  // Both computers read the token from the session's Secret Service.
  hosts::store_repo_signin(remote, "e2e-token");
  orvu::test::TempDir root;

  Computer a(root.path() / "a", remote);
  a.sql(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source) VALUES ('n1', ?1, "
      "'procedure', 'Pump down', 'Close the vent valve first.', 'manual')",
      {PERSON});
  // A space's workspace files live in the workspace folder named after the space.
  a.ok("ws_write", args({{"path", "person-1/notes/pump.md"}, {"content", "rough pump 2 hours"}}));
  const json first = a.sync_now();
  EXPECT_TRUE(first.value("pushed", false)) << first.dump();
  EXPECT_TRUE(first.value("committed", false)) << first.dump();
  EXPECT_FALSE(a.events("sync-progress").empty());

  Computer b(root.path() / "b", remote);
  const json got = b.sync_now();
  EXPECT_FALSE(got["import"].is_null()) << got.dump();
  const json node =
      b.sql("SELECT title, content FROM kb_nodes WHERE id = 'n1'", json::array(), "all");
  EXPECT_EQ(node.value("rows", json::array()),
            json::parse(R"([["Pump down","Close the vent valve first."]])"))
      << node.dump();
  EXPECT_EQ(b.ok("ws_read", args({{"path", "person-1/notes/pump.md"}}))["content"],
            "rough pump 2 hours");
  const auto statuses = b.events("sync-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(statuses.back().value("changed", false)) << statuses.back().dump();

  a.sql("DELETE FROM kb_nodes WHERE id = 'n1'");
  EXPECT_TRUE(a.sync_now().value("pushed", false));
  b.sync_now();
  EXPECT_EQ(b.sql("SELECT count(*) FROM kb_nodes WHERE id = 'n1'", json::array(), "all")["rows"],
            json::parse("[[0]]"));
  // The deletion is kept in the trash on the receiving computer too.
  EXPECT_EQ(b.sql("SELECT count(*) FROM deleted_records WHERE table_name = 'kb_nodes' AND "
                  "record_id = 'n1'",
                  json::array(), "all")["rows"],
            json::parse("[[1]]"));

  for (Computer* c : {&a, &b}) {
    const json status =
        json::parse(c->ok("git_sync_status_now", args({{"org_id", PERSON}})).get<std::string>());
    EXPECT_EQ(status["state"], "idle") << status.dump();
  }
}

// The page goes away while a sync runs: the program answers, ends on its own and does not crash.
TEST(HeadlessSync, EndingTheInputDuringASyncEndsCleanly) {
  orvu::test::GitServer server("end-token");
  const std::string remote = server.create_repo("space");
  const std::string ca = orvu::test::GitServer::ca_file().string();
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", ca);
  hosts::store_repo_signin(remote, "end-token");
  orvu::test::TempDir root;
  const auto home = root.path() / "a";
  {
    Computer a(home, remote);
    a.sql(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source) VALUES ('n1', ?1, "
        "'procedure', 'Pump down', 'x', 'manual')",
        {PERSON});
    const int status = a.end_during("git_sync_now", args({{"org_id", PERSON}}));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Computer again(home, remote);
  EXPECT_EQ(again.rows("PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
  EXPECT_TRUE(again.sync_now().contains("pushed"));
}

}  // namespace
}  // namespace orvu::gitsync::test
