// Three computers of one person sync one space through one repository: seeded random edits of
// nodes and workspace files, deletions among them, and syncs in random order. After a final round
// all three hold the same nodes and files, and the newest text written to each node is live, a
// conflict copy, a version or in the trash somewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "headless_computer.hpp"
#include "hosts/token_store.hpp"
#include "support/git_server.hpp"

namespace orvu::gitsync::test {
namespace {

using nlohmann::json;

constexpr int COMPUTERS = 3;
constexpr int ROUNDS = 30;

bool text_kept(Computer& c, const std::string& text) {
  const json n = c.rows(
      "SELECT (SELECT count(*) FROM kb_nodes WHERE content = ?1) + (SELECT count(*) FROM "
      "sync_conflicts WHERE instr(local_json, ?1) > 0 OR instr(remote_json, ?1) > 0) + (SELECT "
      "count(*) FROM deleted_records WHERE instr(row_json, ?1) > 0) + (SELECT count(*) FROM "
      "versions WHERE instr(content, ?1) > 0)",
      {text});
  return n[0][0].get<int>() > 0;
}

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

// ORVU_SEED repeats a seed.
TEST(ThreeComputers, SeededRandomEditsAndSyncsConverge) {
  const char* fixed = std::getenv("ORVU_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  orvu::test::GitServer server("three-token");
  const std::string remote = server.create_repo("space");
  const std::string ca = orvu::test::GitServer::ca_file().string();
  orvu::test::ScopedEnv trust("ORVU_CA_BUNDLE", ca);
  hosts::store_repo_signin(remote, "three-token");
  orvu::test::TempDir root;
  std::vector<std::unique_ptr<Computer>> computers;
  for (int i = 0; i < COMPUTERS; ++i)
    computers.push_back(
        std::make_unique<Computer>(root.path() / ("c" + std::to_string(i)), remote));

  const std::string person = HEADLESS_PERSON;
  // The last text written to each node, anywhere: a later write that saw an earlier one may
  // replace it, but nothing may drop the newest.
  std::map<std::string, std::string> newest;
  int counter = 0;
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < ROUNDS; ++round) {
    Computer& c = *computers[pick(COMPUTERS)];
    const std::string text = "text-" + std::to_string(++counter);
    const std::string id = "n" + std::to_string(pick(8));
    switch (pick(4)) {
      case 0:
      case 1:
        c.sql(
            "INSERT INTO kb_nodes (id, org_id, node_type, title, content, source, updated_at) "
            "VALUES (?1, ?2, 'procedure', ?1, ?3, 'manual', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
            "ON "
            "CONFLICT(id) DO UPDATE SET "
            "content = excluded.content, updated_at = excluded.updated_at",
            {id, person, text});
        newest[id] = text;
        break;
      case 2:
        c.sql("DELETE FROM kb_nodes WHERE id = ?1", {id});
        break;
      case 3:
        c.ok("ws_write", call_args({{"path", person + "/notes/" + id + ".md"}, {"content", text}}));
        break;
    }
    if (pick(3) != 0) c.sync_now();
  }
  for (int pass = 0; pass < 2; ++pass)
    for (auto& c : computers) c->sync_now();

  const std::string nodes = "SELECT id, title, content FROM kb_nodes WHERE org_id = ?1 ORDER BY id";
  const json first = computers[0]->rows(nodes, {person});
  for (auto& c : computers) EXPECT_EQ(c->rows(nodes, {person}), first);
  // The workspace files by name and content (their times are each computer's own).
  auto files_of = [&](Computer& c) {
    json out = json::array();
    const json list = c.ok("ws_list", call_args({{"path", person + "/notes"}}));
    for (const json& entry : list.value("entries", json::array()))
      out.push_back(
          {entry["name"], c.ok("ws_read", call_args({{"path", entry["path"]}}))["content"]});
    return out;
  };
  const json files = files_of(*computers[0]);
  for (auto& c : computers) EXPECT_EQ(files_of(*c), files);
  for (const auto& [id, text] : newest) {
    bool somewhere = false;
    for (auto& c : computers) somewhere = somewhere || text_kept(*c, text);
    EXPECT_TRUE(somewhere) << text << " was lost";
  }
}

}  // namespace
}  // namespace orvu::gitsync::test
