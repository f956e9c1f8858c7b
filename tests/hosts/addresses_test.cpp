// The address rules, one table per rule: the ordinary cases and hostile ones (user parts, queries
// posing as hosts, look-alike letters, percent escapes, ports, paths, very long texts).
#include "hosts/addresses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hosts/host_rest.hpp"

namespace orvu::hosts {
namespace {

using Opt = std::optional<std::string>;
const std::string LONG(100'000, 'a');

TEST(Addresses, HttpsHost) {
  const std::pair<std::string, Opt> cases[] = {
      {"https://github.com/o/r", "github.com"},
      {"  HTTPS://User:Pass@GitHub.com:443/o/r.git  ", "github.com"},
      {"https://gitlab.example:8443/g/p", "gitlab.example:8443"},
      {"https://gitlab.example:0443/g/p", "gitlab.example:0443"},
      {"http://github.com/o/r", std::nullopt},
      {"https:///o/r", std::nullopt},
      {"https://", std::nullopt},
      {"ssh://git@github.com/o/r", std::nullopt},
      {"git@github.com:o/r.git", std::nullopt},
      // A query, fragment or backslash ends the authority: the at sign after it is no user part.
      {"https://evil.example?@github.com/o/r", "evil.example"},
      {"https://evil.example#@github.com/o/r", "evil.example"},
      {"https://evil.example\\@github.com/o/r", "evil.example"},
      {"https://a@b@github.com/o/r", "github.com"},
      {"https://git%68ub.com/o/r", "git%68ub.com"},
      {"https://gіthub.com/o/r", "gіthub.com"},  // Cyrillic і: not the GitHub host
      {"https://" + LONG + "/x", LONG},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(https_host(address), want) << address;
}

TEST(Addresses, RepositoryKeys) {
  struct Case {
    std::string address;
    std::string repo_key;
    Opt typed;
    Opt server;
  };
  const Case cases[] = {
      {" HTTPS://me:secret@GitHub.com:443/Owner/Repo.git ", "https://github.com/",
       "typed:HTTPS://me:secret@GitHub.com:443/Owner/Repo", std::nullopt},
      {"https://github.com/o/r.git/", "https://github.com/", "typed:https://github.com/o/r",
       std::nullopt},
      {"https://github.com/o/r.git.git", "https://github.com/", "typed:https://github.com/o/r",
       std::nullopt},
      {"https://www.github.com/o/r", "https://www.github.com/o/r", std::nullopt, std::nullopt},
      {"https://gitlab.example:8443/g/p.git", "https://gitlab.example:8443/g/p.git", std::nullopt,
       "gitlab:https://gitlab.example:8443/"},
      {"https://GitLab.Example:443/g/p", "https://GitLab.Example:443/g/p", std::nullopt,
       "gitlab:https://gitlab.example/"},
      {"http://gitlab.example/g/p", "http://gitlab.example/g/p", std::nullopt, std::nullopt},
      {"/home/me/share", "/home/me/share", std::nullopt, std::nullopt},
      {"https://evil.example?@github.com/o/r", "https://evil.example?@github.com/o/r", std::nullopt,
       "gitlab:https://evil.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_address_key(c.address), c.repo_key) << c.address;
    EXPECT_EQ(typed_token_key(c.address), c.typed) << c.address;
    EXPECT_EQ(gitlab_server_key(c.address), c.server) << c.address;
  }
  EXPECT_EQ(format_gitlab_server_key("https://gitlab.example///"),
            "gitlab:https://gitlab.example/");
}

TEST(Addresses, IsHttpUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"   HTTP://host/x", true}, {"https://h", true},       {"ssh://git@h/x", false},
      {"https:/h", false},        {"/srv/share", false},     {"", false},
      {"httpx://h", false},       {"\u00a0https://h", true},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(is_http_url(address), want) << address;
}

TEST(Addresses, GithubOwnerRepo) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string, Pair> cases[] = {
      {"HTTPS://GITHUB.COM/Owner/Repo.git", std::pair{"Owner", "Repo"}},
      {"https://www.github.com/o-1/r_2.x/", std::pair{"o-1", "r_2.x"}},
      {"https://github.com/o/r.GIT", std::pair{"o", "r.GIT"}},
      {"https://github.com/o/r/tree/main", std::nullopt},
      {"https://github.com/o", std::nullopt},
      {"https://github.com/my owner/r", std::nullopt},
      {"https://github.com/öwner/r", std::nullopt},
      {"https://github.com/o/..", std::nullopt},
      {"https://github.com/./r", std::nullopt},
      {"https://github.com/o/r%2F..", std::nullopt},
      {"https://github.com/o/r?tab=1", std::nullopt},
      {"https://user@github.com/o/r", std::nullopt},
      {"https://github.com.evil.example/o/r", std::nullopt},
      {"http://github.com/o/r", std::nullopt},
      {"https://github.com/" + LONG + "/r", std::pair{LONG, std::string("r")}},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(github_owner_repo(address), want) << address;
}

TEST(Addresses, GitlabProjectPathAndTeamHost) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pair> cases[] = {
      {"https://gitlab.example/g/p.git/", std::pair{"gitlab.example", "g/p"}},
      {"http://u:pw@Lab.Example:8080/g/sub/p", std::pair{"Lab.Example:8080", "g/sub/p"}},
      {"https://gitlab.example/g//p", std::pair{"gitlab.example", "g//p"}},
      {"https://gitlab.example/p", std::nullopt},
      {"https://gitlab.example/g/.git", std::nullopt},
      {"HTTPS://gitlab.example/g/p", std::nullopt},
      {"https://gitlab.example", std::nullopt},
  };
  for (const auto& [address, want] : cases)
    EXPECT_EQ(gitlab_project_path(address), want) << address;

  EXPECT_EQ(team_host_of_url("https://gitlab.example:443/g/sub/p.git", "gitlab"),
            TeamHost(GitLabHost{"https://gitlab.example", "g/sub/p"}));
  // An upper-case scheme has a server name but no project path.
  EXPECT_EQ(team_host_of_url("HTTPS://gitlab.example/g/p", "gitlab"), std::nullopt);
  EXPECT_EQ(team_host_of_url("https://github.com/o/r", "github"),
            TeamHost(GitHubHost{"https://api.github.com", "o", "r"}));
  EXPECT_EQ(team_host_of_url("https://github.com/o/r", "other"), std::nullopt);

  EXPECT_EQ(team_host_name(GitLabHost{"https://lab.example:8443", "g/p"}), "lab.example:8443");
  EXPECT_EQ(team_host_name(GitHubHost{"https://api.github.com", "o", "r"}), "github.com");
  EXPECT_EQ(repo_display_name(GitHubHost{"https://api.github.com", "o", "r"}), "o/r");
  EXPECT_EQ(repo_display_name(GitLabHost{"https://lab.example", "g/s p"}), "g/s p");
}

TEST(Addresses, HostKindAndPathEncoding) {
  const std::pair<const char*, const char*> kinds[] = {
      {"https://github.com/o/r", "github"},  {"http://user@WWW.GitHub.com:80/o/r", "github"},
      {"https://gitlab.com/g/p", "gitlab"},  {"https://code.gitlab.example/g/p", "gitlab"},
      {"ssh://git@github.com/o/r", "share"}, {"/srv/team", "share"},
  };
  for (const auto& [address, want] : kinds) EXPECT_EQ(host_kind_of(address), want) << address;

  EXPECT_EQ(encode_path_segment("group/sub/my project~x_y.z-1"),
            "group%2Fsub%2Fmy%20project~x_y.z-1");
  EXPECT_EQ(encode_path_segment("ü?#%"), "%C3%BC%3F%23%25");
}

}  // namespace
}  // namespace orvu::hosts
