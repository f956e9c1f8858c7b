#include <git2.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <fstream>

#include "engine_fixture.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/transport.hpp"

namespace orvu::gitsync {
namespace {

using engine_test::config_for;

TEST(GitErrorText, FromClassCodeAndMessage) {
  struct Case {
    int klass, code;
    const char* message;
    const char* text;
  } cases[] = {
      {GIT_ERROR_SSL, GIT_ERROR, "401 bad cert",
       "The server's certificate was rejected (401 bad cert). On a company network that inspects "
       "TLS, ask your administrator for the certificate Orvu should trust."},
      {GIT_ERROR_NET, GIT_ECERTIFICATE, "x",
       "The server's certificate was rejected (x). On a company network that inspects TLS, ask "
       "your administrator for the certificate Orvu should trust."},
      {GIT_ERROR_HTTP, GIT_EAUTH, "too many redirects or authentication replays",
       "Authentication failed (too many redirects or authentication replays). Check the token, "
       "and the user name this host expects."},
      {GIT_ERROR_NET, GIT_ERROR, "failed to connect",
       "Could not reach the repository (failed to connect)."},
      {GIT_ERROR_HTTP, GIT_ERROR, "unexpected http status code: 403",
       "The repository refused the credentials (unexpected http status code: 403). Check the "
       "token and its scopes."},
      {GIT_ERROR_HTTP, GIT_ERROR, "unexpected http status code: 404",
       "No access to the repository: the repository was not found (unexpected http status code: "
       "404). Check the URL; a private repository answers 404 to a sign-in it does not admit."},
      {GIT_ERROR_HTTP, GIT_ERROR, "unexpected http status code: 500",
       "Could not reach the repository (unexpected http status code: 500)."},
      {GIT_ERROR_REFERENCE, GIT_ENOTFOUND, "reference not found", "reference not found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(git_error_text(c.klass, c.code, c.message).display(), c.text) << c.message;
}

TEST(Credentials, UserNameTokenOriginAndAttempts) {
  const std::string remote = "https://git.example.com/team/space.git";
  struct Case {
    std::string username;
    std::string url;
    std::optional<std::string_view> from_url;
    CredentialChoice::Kind kind;
    std::string user_or_failure;
  } cases[] = {
      {"  ann ", remote, "bob", CredentialChoice::Kind::UserPassword, "ann"},
      {"   ", remote, "bob", CredentialChoice::Kind::UserPassword, "bob"},
      {"", remote, std::nullopt, CredentialChoice::Kind::UserPassword, "git"},
      {"", "https://GIT.example.com:443/team/space.git", std::nullopt,
       CredentialChoice::Kind::UserPassword, "git"},
      // Never to another host, port or scheme, whatever sent the transport there.
      {"", "https://evil.example.com/team/space.git", std::nullopt, CredentialChoice::Kind::Fail,
       "The transfer was sent on to https://evil.example.com, which is not the configured "
       "repository; Orvu did not send the sign-in there."},
      {"", "https://git.example.com:8443/team/space.git", std::nullopt,
       CredentialChoice::Kind::Fail,
       "The transfer was sent on to https://git.example.com:8443, which is not the configured "
       "repository; Orvu did not send the sign-in there."},
      {"", "http://git.example.com/team/space.git", std::nullopt, CredentialChoice::Kind::Fail,
       "The transfer was sent on to http://git.example.com/team/space.git, which is not the "
       "configured repository; Orvu did not send the sign-in there."},
  };
  for (const Case& c : cases) {
    CredentialState state{c.username, std::string("tok"), remote, 0, std::nullopt};
    const CredentialChoice choice = choose_credentials(state, c.url, c.from_url, true, false);
    EXPECT_EQ(choice.kind, c.kind) << c.url;
    EXPECT_EQ(choice.kind == CredentialChoice::Kind::Fail ? choice.failure : choice.user,
              c.user_or_failure)
        << c.url;
  }

  CredentialState state{"", std::string("tok"), remote, 0, std::nullopt};
  EXPECT_EQ(choose_credentials(state, remote, {}, true, false).kind,
            CredentialChoice::Kind::UserPassword);
  EXPECT_EQ(choose_credentials(state, remote, {}, true, false).kind,
            CredentialChoice::Kind::UserPassword);
  const CredentialChoice third = choose_credentials(state, remote, {}, true, false);
  EXPECT_EQ(third.kind, CredentialChoice::Kind::Fail);
  EXPECT_EQ(third.failure, "The repository rejected the stored sign-in.");

  CredentialState no_token{"", std::nullopt, remote, 0, std::nullopt};
  EXPECT_EQ(choose_credentials(no_token, remote, {}, true, false).failure,
            "no credentials available for this remote");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_test::prepare_process(); }
  orvu::test::GitServer server{"good-token"};
  orvu::test::TempDir dir;
};

TEST_F(TransportTest, EmptyRemoteHasNoBranchEvenWithAStaleTrackingRef) {
  const std::string url = server.create_repo("space");
  Repository repo = open_or_init_repo(dir.path() / "repo", "main");
  ensure_origin_remote(repo.get(), url);
  // A tracking reference left from an earlier fetch must not count as the remote's branch.
  orvu::test::write_file(dir.path() / "repo" / "a.txt", "x");
  const hosts::GitConfig config = config_for(url);
  auto sig = sync_signature(config);
  const auto commit = commit_worktree(repo.get(), sig.get(), "first");
  ASSERT_TRUE(commit);
  git_oid oid;
  git_oid_fromstr(&oid, commit->c_str());
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, repo.get(), "refs/remotes/origin/main", &oid, 1, nullptr),
            0);
  git_reference_free(ref);

  EXPECT_EQ(fetch_remote_branch(repo.get(), config, std::string("good-token")), std::nullopt);
  push_branch(repo.get(), config, std::string("good-token"));
  EXPECT_EQ(fetch_remote_branch(repo.get(), config, std::string("good-token")), commit);
  for (const std::string& user : server.users()) EXPECT_EQ(user, "git");
}

TEST_F(TransportTest, AWrongTokenIsRefusedForReal) {
  const std::string url = server.create_repo("space");
  Repository repo = open_or_init_repo(dir.path() / "repo", "main");
  ensure_origin_remote(repo.get(), url);
  try {
    fetch_remote_branch(repo.get(), config_for(url), std::string("wrong-token"));
    ADD_FAILURE() << "fetch passed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "The repository rejected the stored sign-in.");
  }
  EXPECT_GE(server.refused(), 2u);
  EXPECT_TRUE(server.users().empty());
  try {
    fetch_remote_branch(repo.get(), config_for(url), std::nullopt);
    ADD_FAILURE() << "fetch passed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "no credentials available for this remote");
  }
}

// A server that sends the transfer elsewhere never gets the token there.
TEST_F(TransportTest, ARedirectNeverCarriesTheToken) {
  const std::string url = server.create_repo("space");
  orvu::test::GitServer elsewhere("good-token");
  elsewhere.create_repo("space");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    server.set_interceptor([&](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", elsewhere.base(host) + req.target);
      return true;
    });
    Repository repo = open_or_init_repo(dir.path() / ("repo-" + host), "main");
    ensure_origin_remote(repo.get(), url);
    EXPECT_THROW(fetch_remote_branch(repo.get(), config_for(url), std::string("good-token")),
                 AppError)
        << host;
    EXPECT_TRUE(elsewhere.users().empty()) << host;
  }
}

TEST_F(TransportTest, AReferenceTheHostRefusesFailsThePush) {
  const std::string url = server.create_repo("space");
  const auto hook = server.repo_path("space") / "hooks" / "pre-receive";
  orvu::test::write_file(hook, "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  Repository repo = open_or_init_repo(dir.path() / "repo", "main");
  ensure_origin_remote(repo.get(), url);
  orvu::test::write_file(dir.path() / "repo" / "a.txt", "x");
  const hosts::GitConfig config = config_for(url);
  auto sig = sync_signature(config);
  ASSERT_TRUE(commit_worktree(repo.get(), sig.get(), "first"));
  try {
    push_branch(repo.get(), config, std::string("good-token"));
    ADD_FAILURE() << "push passed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Push rejected: refs/heads/main: pre-receive hook declined");
  }
}

}  // namespace
}  // namespace orvu::gitsync
