// Soak: several computers kept in step through bundles for many rounds, by hand (never in CI):
//   build/bench/bench/sync_soak_bench [rounds=1000] [computers=3] [seed=1] [runs=1]
// Prints rounds per second and every divergence or lost edit with the seed that shows it; exits
// non-zero when any run found one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/syncimport/sync_simulation.hpp"
#include "core/log.hpp"

int main(int argc, char** argv) {
  const unsigned rounds = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1000;
  const unsigned computers = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 3;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 1;
  const unsigned runs = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 1;
  ::setenv("ORVU_LOG", "warn", 0);
  int failed = 0;
  for (unsigned run = 0; run < runs; ++run) {
    const unsigned s = seed + run;
    orvu::syncimport::simulation::Simulation sim(s, computers);
    const auto result = sim.run(rounds);
    std::printf(
        "seed %u: %u computers x %llu rounds in %.1f s, %.1f rounds/s; %llu edits, %llu "
        "exchanges, %llu restores, %llu conflict copies; %zu problems\n",
        s, computers, static_cast<unsigned long long>(result.rounds), result.seconds,
        result.rounds / result.seconds, static_cast<unsigned long long>(result.edits),
        static_cast<unsigned long long>(result.exchanges),
        static_cast<unsigned long long>(result.restores),
        static_cast<unsigned long long>(result.conflicts), result.problems.size());
    for (const std::string& p : result.problems) std::printf("  seed %u: %s\n", s, p.c_str());
    if (const char* trace = std::getenv("ORVU_SOAK_TRACE"); trace && !result.problems.empty())
      for (const std::string& line : result.trace)
        if (*trace == '\0' || line.find(trace) != std::string::npos ||
            line.find("->") != std::string::npos)
          std::printf("    %s\n", line.c_str());
    if (!result.problems.empty()) failed += 1;
  }
  return failed == 0 ? 0 : 1;
}
