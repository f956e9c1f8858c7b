// Soak: three computers driven through `orvu --headless` and synced through a local smart-HTTPS
// git server, for many rounds, by hand (never in CI):
//   build/bench/bench/git_sync_soak_bench [rounds=1000] [seed=1] [runs=3] [check_every=100]
//                                         [form=0]
// ORVU_SOAK_ROUNDS, ORVU_SEED, ORVU_SOAK_RUNS, ORVU_SOAK_CHECK_EVERY and ORVU_SOAK_FORM stand in
// for missing arguments. form 0: one person's computers edit nodes and files; 1: they edit every
// kind and restore from their trash; 2: three people of one team space do so. ORVU_SOAK_TRACE=1
// prints each lost edit's history and where its copies are.
// Prints rounds per second and every divergence or lost edit with its seed and round; exits
// non-zero when any run found one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/gitsync/three_computers_soak.hpp"

namespace {

unsigned setting(int argc, char** argv, int index, const char* env, unsigned fallback) {
  if (argc > index) return static_cast<unsigned>(std::stoul(argv[index]));
  if (const char* value = std::getenv(env); value && *value)
    return static_cast<unsigned>(std::stoul(value));
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned rounds = setting(argc, argv, 1, "ORVU_SOAK_ROUNDS", 1000);
  const unsigned seed = setting(argc, argv, 2, "ORVU_SEED", 1);
  const unsigned runs = setting(argc, argv, 3, "ORVU_SOAK_RUNS", 3);
  const unsigned check_every = setting(argc, argv, 4, "ORVU_SOAK_CHECK_EVERY", 100);
  const auto form =
      static_cast<orvu::gitsync::test::SoakForm>(setting(argc, argv, 5, "ORVU_SOAK_FORM", 0) % 3);
  const bool team = form == orvu::gitsync::test::SoakForm::Team;
  ::setenv("ORVU_LOG", "warn", 0);
  int failed = 0;
  for (unsigned run = 0; run < runs; ++run) {
    const unsigned s = seed + run;
    orvu::gitsync::test::ThreeComputerSoak soak(s, form);
    const auto start = std::chrono::steady_clock::now();
    const auto result = soak.run(static_cast<int>(rounds), static_cast<int>(check_every));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seed %u: %d %s x %d rounds in %.1f s, %.2f rounds/s; %d syncs; %zu problems\n", s,
                orvu::gitsync::test::ThreeComputerSoak::COMPUTERS, team ? "people" : "computers",
                result.rounds, seconds, result.rounds / seconds, result.syncs,
                result.problems.size());
    for (const auto& p : result.problems)
      std::printf("  seed %u round %d: %s\n", s, p.round, p.what.c_str());
    std::fflush(stdout);
    if (!result.problems.empty()) failed += 1;
  }
  return failed == 0 ? 0 : 1;
}
