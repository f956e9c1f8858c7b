// The names the team host commands choose and accept.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "teams/repo_names.hpp"

namespace orvu::teams {
namespace {

// As these cases show, the repo name lowercases the id, drops hyphens and non-ASCII characters,
// and keeps the first 8 characters that remain. A valid name has 1 to 100 characters taken only
// from ASCII letters, digits, '.', '_' and '-'.
TEST(RepoNames, DefaultsAndTheNameCheck) {
  EXPECT_EQ(team_repo_name("5F0C2B9A-1D3E-4C5B-8A7F-0123456789AB"), "orvu-team-5f0c2b9a");
  EXPECT_EQ(team_repo_name("ab-cd-ef-gh-ij"), "orvu-team-abcdefgh");
  EXPECT_EQ(team_repo_name("----"), "orvu-team-");
  EXPECT_EQ(team_repo_name("é1"), "orvu-team-1");
  EXPECT_TRUE(valid_repo_name(std::string(100, 'a')));
  for (const std::string& name :
       std::vector<std::string>{"", std::string(101, 'a'), "my notes", "naïve", "a/b", "a?b"})
    EXPECT_FALSE(valid_repo_name(name)) << name;
  EXPECT_TRUE(valid_repo_name("Orvu.sync_2-x"));
}

// On GitHub the given username is used, or "git" when there is none; on GitLab it is always
// "oauth2"; any other host gets "git" even when a username is given.
TEST(RepoNames, GitUserForHost) {
  EXPECT_EQ(git_user_for_host("github", std::nullopt), "git");
  EXPECT_EQ(git_user_for_host("github", std::string("engineer1")), "engineer1");
  EXPECT_EQ(git_user_for_host("gitlab", std::string("engineer1")), "oauth2");
  EXPECT_EQ(git_user_for_host("gitlab", std::nullopt), "oauth2");
  EXPECT_EQ(git_user_for_host("other", std::string("x")), "git");
}

// Each part between slashes must be non-empty and not "." or ".."; '?', a space and a leading '@'
// are refused.
TEST(RepoNames, GitlabPaths) {
  for (const char* path : {"eng/orvu-sync", "a.b/c_d/e-f"}) EXPECT_TRUE(valid_gitlab_path(path));
  for (const char* path : {"", "eng//x", "eng/../x", "./x", "eng/x?y", "@host/x", "eng/x y"})
    EXPECT_FALSE(valid_gitlab_path(path)) << path;
}

}  // namespace
}  // namespace orvu::teams
