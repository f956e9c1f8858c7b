// Three computers of one person sync one space through one repository: seeded random edits of
// nodes and workspace files, deletions among them, and syncs in random order. After a final round
// all three hold the same nodes and files, and the newest text written to each node is live, a
// conflict copy, a version or in the trash somewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "hosts/token_store.hpp"
#include "support/git_server.hpp"
#include "three_computers_soak.hpp"

namespace orvu::gitsync::test {
namespace {

using nlohmann::json;

constexpr int ROUNDS = 30;

// A node deleted on one computer, its deletion received on another, then written again there
// under the same id: the later write outlives the deletion on both.
TEST(ThreeComputers, ANodeWrittenAgainAfterItsDeletionArrivedStaysLiveEverywhere) {
  orvu::test::GitServer server("three-token");
  const std::string remote = server.create_repo("space");
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string());
  hosts::store_repo_signin(remote, "three-token");
  orvu::test::TempDir root;
  Computer a(root.path() / "a", remote);
  Computer b(root.path() / "b", remote);
  const std::string person = HEADLESS_PERSON;
  auto write = [&](Computer& c, const std::string& text) {
    c.sql(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) VALUES "
        "('n', ?1, 'procedure', 'n', ?2, 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON "
        "CONFLICT(id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at",
        {person, text});
  };
  write(a, "first");
  a.sync_now();
  b.sync_now();
  b.sql("DELETE FROM kb_nodes WHERE id = 'n'");
  b.sync_now();
  a.sync_now();
  ASSERT_EQ(a.rows("SELECT count(*) FROM kb_nodes WHERE id = 'n'")[0][0], 0);
  write(a, "again");
  for (int pass = 0; pass < 2; ++pass) {
    a.sync_now();
    b.sync_now();
  }
  const std::string node = "SELECT content FROM kb_nodes WHERE id = 'n'";
  EXPECT_EQ(a.rows(node), json::array({json::array({"again"})}));
  EXPECT_EQ(b.rows(node), json::array({json::array({"again"})}));
}

// A deletion made where an older copy was live meets an earlier deletion's file still in the
// repository. The later deletion must stay the later one: as the earlier, it let a computer with
// the older copy send it back, and that copy came in over the newest text, which nothing kept.
TEST(ThreeComputers, AnOlderCopyNeverComesBackOverTheNewestText) {
  orvu::test::GitServer server("three-token");
  const std::string remote = server.create_repo("space");
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", orvu::test::GitServer::ca_file().string());
  hosts::store_repo_signin(remote, "three-token");
  orvu::test::TempDir root;
  Computer a(root.path() / "a", remote);
  Computer b(root.path() / "b", remote);
  Computer c(root.path() / "c", remote);
  const std::string person = HEADLESS_PERSON;
  auto write = [&](Computer& on, const std::string& text) {
    on.sql(
        "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) VALUES "
        "('n', ?1, 'procedure', 'n', ?2, 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON "
        "CONFLICT(id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at",
        {person, text});
  };
  auto round = [&] {
    for (Computer* on : {&a, &b, &c}) on->sync_now();
  };
  write(a, "first");
  round();
  b.sql("DELETE FROM kb_nodes WHERE id = 'n'");
  b.sync_now();
  round();
  write(a, "older");  // outlives the first deletion, whose file stays in the repository
  round();
  write(a, "newest");
  a.sync_now();
  c.sql("DELETE FROM kb_nodes WHERE id = 'n'");  // c still has "older"
  c.sync_now();
  b.sync_now();  // b still has "older"
  a.sync_now();
  round();
  round();
  bool kept = false;
  for (Computer* on : {&a, &b, &c}) kept = kept || text_kept(*on, "newest");
  EXPECT_TRUE(kept);
  const std::string node = "SELECT content FROM kb_nodes WHERE id = 'n'";
  EXPECT_EQ(a.rows(node), b.rows(node));
  EXPECT_EQ(a.rows(node), c.rows(node));
}

// ORVU_SEED repeats a seed.
TEST(ThreeComputers, SeededRandomEditsAndSyncsConverge) {
  const char* fixed = std::getenv("ORVU_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ThreeComputerSoak soak(seed);
  const SoakResult result = soak.run(ROUNDS);
  for (const SoakProblem& p : result.problems)
    ADD_FAILURE() << "round " << p.round << ": " << p.what;
}

// Nodes, cases, machines and files, deletions and restores: one person's three computers, and
// three people of one team space each on their own; ORVU_SEED repeats a seed.
TEST(ThreeComputers, EveryKindOfEditConvergesAndIsKeptForOnePersonAndForATeam) {
  const char* fixed = std::getenv("ORVU_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (SoakForm form : {SoakForm::Person, SoakForm::Team}) {
    SCOPED_TRACE(form == SoakForm::Team ? "team of three" : "one person");
    ThreeComputerSoak soak(seed, form);
    const SoakResult result = soak.run(ROUNDS);
    for (const SoakProblem& p : result.problems)
      ADD_FAILURE() << "round " << p.round << ": " << p.what;
  }
}

}  // namespace
}  // namespace orvu::gitsync::test
