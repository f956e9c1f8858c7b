// Three computers kept in step through bundles: after random edits and exchanges they agree row
// by row and no edit is lost. The soak benchmark runs the same play much longer.
#include <gtest/gtest.h>

#include "computers.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync_simulation.hpp"
#include "versions/trash_restore.hpp"

namespace orvu::syncimport {
namespace {

TEST(Computers, ThreeInStepThroughBundles) {
  constexpr unsigned SEED = 12;
  simulation::Simulation sim(SEED, 3);
  const simulation::Result result = sim.run(30);
  for (const std::string& p : result.problems) ADD_FAILURE() << "seed " << SEED << ": " << p;
  EXPECT_EQ(result.rounds, 30u);
  EXPECT_GT(result.edits, 60u);
  std::cout << result.exchanges << " exchanges, " << result.edits << " edits, " << result.restores
            << " restores, " << result.conflicts << " conflict copies in " << result.seconds
            << " s\n";
}

// A bundle reaches no repository, so nothing marks what the other computer has: every deletion
// of the space travels, or a record deleted after it was sent once would live on over there.
TEST(Computers, ADeletionTravelsInTheNextBundle) {
  orvu::test::TempDir bundles;
  test::Computer a("lab"), b("office");
  auto nodes_on = [](test::Computer& c) {
    c.activate();
    return orvu::test::sql_rows("SELECT id FROM kb_nodes WHERE id = 'n-sent'");
  };
  auto send = [&](test::Computer& from, test::Computer& to, const char* name) {
    const auto bundle = bundles.path() / name;
    from.export_bundle(bundle);
    to.activate();
    orvu::test::call_ok("sync_import_bundle",
                        {{"args", {{"org_id", "org-1"}, {"src_path", bundle.string()}}}});
  };
  a.activate();
  orvu::test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content) VALUES ('n-sent', 'org-1', "
      "'fact', 'Throttle valve', 'text')");
  send(a, b, "1.zip");
  ASSERT_EQ(nodes_on(b).size(), 1u);
  a.activate();
  orvu::test::sql_run("DELETE FROM kb_nodes WHERE id = 'n-sent'");
  send(a, b, "2.zip");
  EXPECT_EQ(nodes_on(b), nlohmann::json::array());
}

// A bundle writes the bookkeeping of a git sync: the deletion it carried is marked so, and a
// restore of it then travels too, bringing the case back over there with its links.
TEST(Computers, ACaseBackFromTheTrashArrivesWithItsLinks) {
  orvu::test::TempDir bundles;
  test::Computer a("lab"), b("office");
  int n = 0;
  auto send = [&](test::Computer& from, test::Computer& to) {
    const auto bundle = bundles.path() / fmt::format("{}.zip", ++n);
    from.export_bundle(bundle);
    to.activate();
    orvu::test::call_ok("sync_import_bundle",
                        {{"args", {{"org_id", "org-1"}, {"src_path", bundle.string()}}}});
  };
  for (test::Computer* c : {&a, &b}) {
    c->activate();
    orvu::test::sql_run(
        "INSERT OR IGNORE INTO users (id, org_id, name, email) VALUES ('org-1', 'org-1', 'Ana', "
        "'ana@example.com')");
  }
  a.activate();
  orvu::test::sql_run(
      "INSERT INTO investigations (id, org_id, title, created_by) VALUES ('c1', 'org-1', 'Chamber "
      "leak', 'org-1')");
  orvu::test::sql_run(
      "INSERT INTO investigation_links (investigation_id, entity_type, entity_id, link_role) "
      "VALUES ('c1', 'document', 'd1', 'evidence')");
  send(a, b);
  a.activate();
  orvu::test::sql_run("DELETE FROM investigations WHERE id = 'c1'");
  send(a, b);
  EXPECT_EQ(orvu::test::sql_rows("SELECT count(*) FROM investigation_links"),
            nlohmann::json::parse("[[0]]"));
  a.activate();
  core::CallContext call;
  versions::deleted_restore({"org-1", "investigations", "c1"}, call);
  send(a, b);
  EXPECT_EQ(orvu::test::sql_rows("SELECT title FROM investigations WHERE id = 'c1'"),
            nlohmann::json::parse(R"([["Chamber leak"]])"));
  EXPECT_EQ(orvu::test::sql_rows("SELECT entity_id, link_role FROM investigation_links"),
            nlohmann::json::parse(R"([["d1","evidence"]])"));
  // An edit made on one side that comes back makes no conflict copy on any round trip.
  a.activate();
  orvu::test::sql_run(
      "UPDATE investigations SET title = 'Chamber leak at the lid', updated_at = "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 second') WHERE id = 'c1'");
  send(a, b);
  send(b, a);
  send(a, b);
  for (test::Computer* c : {&a, &b}) {
    c->activate();
    EXPECT_EQ(orvu::test::sql_rows("SELECT count(*) FROM sync_conflicts"),
              nlohmann::json::parse("[[0]]"));
    EXPECT_EQ(orvu::test::sql_rows("SELECT title FROM investigations"),
              nlohmann::json::parse(R"([["Chamber leak at the lid"]])"));
  }
}

// Two computers register one machine apart, under two ids, and exchange both ways at once: both
// end with one row under the smaller id, references follow it, the other computer's version is
// kept as a conflict copy, and later edits of the machine arrive again.
TEST(Computers, TwinsByNaturalKeySettleOnTheSmallerId) {
  orvu::test::TempDir bundles;
  test::Computer a("lab"), b("office");
  auto import = [](test::Computer& to, const std::filesystem::path& bundle) {
    to.activate();
    orvu::test::call_ok("sync_import_bundle",
                        {{"args", {{"org_id", "org-1"}, {"src_path", bundle.string()}}}});
  };
  a.activate();
  orvu::test::sql_run(
      "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES ('m-a', "
      "'org-1', 'etch-7', 'Etcher seven')");
  b.activate();
  orvu::test::sql_run(
      "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) VALUES ('m-b', "
      "'org-1', 'etch-7', 'Etcher 7 (bay 3)')");
  orvu::test::sql_run(
      "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, "
      "possible_duplicate_of) VALUES ('m-c', 'org-1', 'etch-7b', 'Etcher 7b', 'm-b')");
  a.export_bundle(bundles.path() / "a1.zip");
  b.export_bundle(bundles.path() / "b1.zip");
  import(a, bundles.path() / "b1.zip");
  import(b, bundles.path() / "a1.zip");
  a.export_bundle(bundles.path() / "a2.zip");
  b.export_bundle(bundles.path() / "b2.zip");
  import(a, bundles.path() / "b2.zip");
  import(b, bundles.path() / "a2.zip");

  for (test::Computer* c : {&a, &b}) {
    c->activate();
    SCOPED_TRACE(c->name());
    EXPECT_EQ(orvu::test::sql_rows("SELECT id, equipment_key, display_name, possible_duplicate_of "
                                   "FROM equipment_registry ORDER BY id"),
              nlohmann::json::parse(R"([["m-a","etch-7","Etcher seven",null],
                                        ["m-c","etch-7b","Etcher 7b","m-a"]])"));
    // The other name is kept, under the winner's id, once.
    EXPECT_EQ(orvu::test::sql_rows("SELECT record_id, json_extract(local_json, '$.display_name') "
                                   "|| ' / ' || json_extract(remote_json, '$.display_name') FROM "
                                   "sync_conflicts WHERE table_name = 'equipment_registry'"),
              nlohmann::json::parse(c == &a ? R"j([["m-a","Etcher seven / Etcher 7 (bay 3)"]])j"
                                            : R"j([["m-a","Etcher 7 (bay 3) / Etcher seven"]])j"));
    EXPECT_EQ(orvu::test::sql_rows("SELECT count(*) FROM sync_tombstones WHERE record_id = 'm-b'"),
              nlohmann::json::parse("[[1]]"));
  }
  // The twin is no longer skipped: an edit of it on the losing side arrives.
  b.activate();
  orvu::test::sql_run(
      "UPDATE equipment_registry SET display_name = 'Etcher 7, bay 3', updated_at = "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 second') WHERE id = 'm-a'");
  b.export_bundle(bundles.path() / "b3.zip");
  import(a, bundles.path() / "b3.zip");
  EXPECT_EQ(orvu::test::sql_rows("SELECT display_name FROM equipment_registry WHERE id = 'm-a'"),
            nlohmann::json::parse(R"([["Etcher 7, bay 3"]])"));
}

}  // namespace
}  // namespace orvu::syncimport
