// The runner page's logic, tested by node's own test runner with a fake runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace orvu::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(RunnerPage, LogicPassesItsNodeTests) {
  const fs::path root = fs::path(ORVU_TEST_DATA).parent_path().parent_path();
  const fs::path logic = root / "src" / "sandbox" / "page" / "runner_logic.mjs";
  const fs::path tests = root / "tests" / "sandbox" / "page" / "runner_logic.test.mjs";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  test::ProcessResult r =
      test::run_process({"/usr/bin/node", "--test", tests.string()}, "",
                        {{"RUNNER_LOGIC", logic.string()}}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace orvu::sandbox
