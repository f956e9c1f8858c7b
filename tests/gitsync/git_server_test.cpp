/*
 * Checks the test git server with the plain git command: a push with the wrong token fails and is
 * counted as refused, the same push with the right token succeeds, and a fresh clone returns the
 * pushed file.
 */
#include <gtest/gtest.h>

#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace orvu::test {
namespace {

std::string with_token(const std::string& url, const std::string& token) {
  return "https://someone:" + token + "@" + url.substr(8);
}

TEST(GitServer, PlainGitPushesWithTheTokenAndIsRefusedWithoutIt) {
  GitServer server("right-token");
  const std::string url = server.create_repo("space");
  TempDir work;
  std::string out;
  ASSERT_EQ(run_git(work.path(), {"init", "-q", "-b", "main", "."}, &out), 0) << out;
  write_file(work.path() / "a.txt", "hello\n");
  ASSERT_EQ(run_git(work.path(), {"add", "-A"}, &out), 0) << out;
  ASSERT_EQ(run_git(work.path(), {"commit", "-q", "-m", "first"}, &out), 0) << out;

  EXPECT_NE(run_git(work.path(), {"push", "-q", with_token(url, "wrong"), "main"}, &out), 0);
  // The refusal count shows that the wrong token really reached the server and was refused.
  EXPECT_GT(server.refused(), 0u);
  out.clear();
  ASSERT_EQ(run_git(work.path(), {"push", "-q", with_token(url, "right-token"), "main"}, &out), 0)
      << out;

  TempDir other;
  ASSERT_EQ(run_git(other.path(), {"clone", "-q", with_token(url, "right-token"), "c"}, &out), 0)
      << out;
  EXPECT_EQ(read_file(other.path() / "c" / "a.txt"), "hello\n");
}

}  // namespace
}  // namespace orvu::test
