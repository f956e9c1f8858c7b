// The host's word on a repository's visibility, asked of the GitHub stand-in.
#include <gtest/gtest.h>

#include "gitsync/connect_texts.hpp"
#include "gitsync/repo_checks.hpp"
#include "hosts/settings.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::gitsync {
namespace {

namespace t = connect_texts;

// Verdict 0 means private and 1 means public. Verdict 2 covers a non-boolean "private", a body
// that is not an object, unreadable JSON and any non-200 status, and in that last case the note
// carries the HTTP status.
TEST(RepoVisibility, GitHubAnswersBecomeVerdicts) {
  test::GitHubStandIn github;
  hosts::set_host_settings_for_testing(github.settings());
  const std::string address = hosts::github_web_base() + "/o/r.git";
  struct Case {
    int status;
    std::string body;
    int verdict;
    std::string note;
  };
  const std::vector<Case> cases = {
      {200, R"({"private":true})", 0, std::string(t::GITHUB_PRIVATE)},
      {200, R"({"private":false})", 1, std::string(t::GITHUB_PUBLIC)},
      {200, R"({"private":"yes"})", 2, std::string(t::GITHUB_SILENT)},
      {200, "[1]", 2, std::string(t::GITHUB_SILENT)},
      {200, "not json", 2, std::string(t::UNREADABLE)},
      {404, "{}", 2,
       "The host did not confirm the repository's visibility (HTTP 404). Make sure it is private."},
  };
  for (const Case& c : cases) {
    github.reply("GET", "/repos/o/r", c.status, c.body);
    const RepoVisibility v = repo_visibility_check(address, std::string("ghp_x"));
    EXPECT_EQ(v.verdict, c.verdict) << c.body;
    EXPECT_EQ(v.note, c.note) << c.body;
  }
  const auto requests = github.requests();
  ASSERT_FALSE(requests.empty());
  // The token is sent to the host as a Bearer authorization header.
  EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer ghp_x");
  // An address without an owner and repository part is judged without any request or token.
  EXPECT_EQ(repo_visibility_check("https://example.test/only-one", std::nullopt).note,
            t::NO_OWNER_REPO);
  // Clearing the override keeps later tests on the default host settings.
  hosts::set_host_settings_for_testing(std::nullopt);
}

}  // namespace
}  // namespace orvu::gitsync
