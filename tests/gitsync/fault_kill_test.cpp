// A computer killed with SIGKILL at each step of a sync: afterwards its database is sound, the
// next run completes, and after a round on both computers they agree, with every edit live or
// kept as a conflict copy.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "headless_computer.hpp"
#include "hosts/token_store.hpp"
#include "support/git_server.hpp"

#include <httplib.h>

namespace orvu::gitsync::test {
namespace {

using nlohmann::json;

// The five parameters are id, org, title, content and updated_at; node type and source are fixed.
constexpr const char* NODE_INSERT =
    "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) VALUES "
    "(?1, ?2, 'procedure', ?3, ?4, 'manual', ?5)";

// The edit is in the computer's live row or in a conflict copy.
bool kept(Computer& c, const std::string& text) {
  // The live row counts only when n1's title or content equals the text exactly, while conflict
  // copies count when the text appears anywhere in either side's JSON.
  const json live = c.rows(
      "SELECT count(*) FROM kb_nodes WHERE id = 'n1' AND (title = ?1 OR content = ?1)", {text});
  const json copies = c.rows(
      "SELECT count(*) FROM sync_conflicts WHERE instr(local_json, ?1) > 0 OR "
      "instr(remote_json, ?1) > 0",
      {text});
  return live[0][0].get<int>() + copies[0][0].get<int>() > 0;
}

// The parameter is the fault point's name, which Computer passes to the program as
// ORVU_FAULT_POINT.
class FaultKill : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultKill, KilledRunLeavesASoundDatabaseAndTheNextRunConverges) {
  orvu::test::GitServer server("kill-token");
  const std::string remote = server.create_repo("space");
  const std::string ca = orvu::test::GitServer::ca_file().string();
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", ca);
  // The token is stored for the remote so that every Computer on this remote signs in without
  // being given it.
  hosts::store_repo_signin(remote, "kill-token");
  orvu::test::TempDir root;
  const auto a_home = root.path() / "a";
  const std::string person = HEADLESS_PERSON;

  {
    // Each Computer on a_home lives in its own block, so only one program uses that folder at a
    // time.
    Computer a(a_home, remote);
    a.sql(NODE_INSERT,
          {"n1", person, "Pump down", "Close the vent first.", "2026-01-01T00:00:00.000Z"});
    ASSERT_TRUE(a.sync_now().value("pushed", false));
  }
  Computer b(root.path() / "b", remote);
  b.sync_now();

  // A's edit is committed but cannot go out: the next run has a real merge to make.
  server.set_interceptor([](const httplib::Request& req, httplib::Response& res) {
    // The filter covers both the push request and the ref listing that asks for the receive-pack
    // service; returning false lets fetches through, so only pushes get a 503.
    if (req.path.find("git-receive-pack") == std::string::npos &&
        req.get_param_value("service") != "git-receive-pack")
      return false;
    res.status = 503;
    return true;
  });
  {
    Computer a(a_home, remote);
    a.sql(
        "UPDATE kb_nodes SET content = 'A content', updated_at = '2026-01-03T00:00:00.000Z' "
        "WHERE id = 'n1'");
    a.sql(NODE_INSERT, {"na", person, "From A", "a", "2026-01-03T00:00:00.000Z"});
    const json unsent = a.sync_now();
    EXPECT_FALSE(unsent.value("pushed", true)) << unsent.dump();
    EXPECT_TRUE(unsent.value("committed", false));
  }
  server.set_interceptor(nullptr);

  // B's title edit is dated before A's content edit and is pushed, so A's stuck commit now has to
  // merge with it.
  b.sql(
      "UPDATE kb_nodes SET title = 'B title', updated_at = '2026-01-02T00:00:00.000Z' WHERE id = "
      "'n1'");
  b.sql(NODE_INSERT, {"nb", person, "From B", "b", "2026-01-02T00:00:00.000Z"});
  ASSERT_TRUE(b.sync_now().value("pushed", false));

  {
    // The fault point makes the program end when that step is reached; ended reports that it
    // really ended.
    Computer killed(a_home, remote, GetParam());
    bool ended = false;
    const json reply = killed.run_until_exit("sync", &ended);
    EXPECT_TRUE(ended) << GetParam() << " was never reached: " << reply.dump();
  }

  Computer a(a_home, remote);
  EXPECT_EQ(a.rows("PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
  bool ended = false;
  // No fault is armed now, so the run must finish on its own, leaving ended false.
  const json after = a.run_until_exit("sync", &ended);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(after.value("pushed", false)) << after.dump();
  // Three more runs carry A's merge to B and then any change B makes in reply back to A, so both
  // end with the same rows.
  b.sync_now();
  a.sync_now();
  b.sync_now();

  const std::string nodes = "SELECT id, title, content FROM kb_nodes WHERE org_id = ?1 ORDER BY id";
  EXPECT_EQ(a.rows(nodes, {person}), b.rows(nodes, {person}));
  EXPECT_EQ(a.rows("SELECT id FROM kb_nodes WHERE org_id = ?1 ORDER BY id", {person}),
            json::parse(R"([["n1"],["na"],["nb"]])"));
  // Each edit must survive on at least one computer, either as live data or inside a conflict
  // copy.
  EXPECT_TRUE(kept(a, "A content") || kept(b, "A content"));
  EXPECT_TRUE(kept(a, "B title") || kept(b, "B title"));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FaultKill,
                         ::testing::Values("after-fetch", "mid-merge", "mid-import", "after-export",
                                           "after-commit", "mid-push"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "after-fetch" becomes "after_fetch".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace orvu::gitsync::test
