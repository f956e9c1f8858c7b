// Three computers kept in step through bundles: after random edits and exchanges they agree row
// by row and no edit is lost. The soak benchmark runs the same play much longer.
#include <gtest/gtest.h>

#include "computers.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync_simulation.hpp"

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

}  // namespace
}  // namespace orvu::syncimport
