// Three computers kept in step through bundles: after random edits and exchanges they agree row
// by row and no edit is lost. The soak benchmark runs the same play much longer.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvu::syncimport
