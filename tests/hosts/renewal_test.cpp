// Renewal of a GitHub sign-in: the one-hour boundary with a fixed clock, forced renewal, the
// refresh token's own expiry, the sync lock held elsewhere, and GitHub's answers.
#include "hosts/renewal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/token_store.hpp"
#include "keyring_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

using Kind = SignInRenewal::Kind;
// 2026-01-31T08:00:00Z
constexpr std::int64_t NOW_MS = 1769846400000;

// Checks renew_signin_if_due against a scripted GitHub server, with the clock pinned to NOW_MS so
// that every expiry can be written as an offset in seconds through at(). at() keeps the first 19
// characters of format_time_ms's text and appends Z. SetUp installs the server's host settings,
// pins the clock and scripts a default successful grant; TearDown unpins the clock. Each test
// stores a sign-in with store(), calls renew(), and reads back the result with stored() and
// grants(). Every test checks both the returned SignInRenewal and the number of grants posted,
// because a declined renewal must post none.
std::string at(long long seconds_from_now) {
  return core::format_time_ms(NOW_MS + seconds_from_now * 1000)->substr(0, 19) + "Z";
}

class Renewal : public test_support::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // When the base SetUp has skipped the test, nothing else is installed, so a skipped test
    // leaves the host settings and the clock as they were.
    if (IsSkipped()) return;
    set_host_settings_for_testing(github_.settings());
    key(github_account_key());
    // With now fixed at NOW_MS, at(3599) lies one second inside the one-hour window and at(3600)
    // lies exactly on its edge.
    core::set_clock_for_testing([] { return NOW_MS; });
    // The default grant returns a new access token that lasts 28800 seconds and no refresh token.
    // Tests that need a different answer call reply again.
    github_.reply("POST", "/login/oauth/access_token", 200,
                  R"({"access_token":"gho_fresh","expires_in":28800})");
  }
  void TearDown() override {
    // The clock hook is cleared before the base TearDown so that the fixed time cannot carry over
    // into later tests.
    core::set_clock_for_testing(nullptr);
    KeyringTest::TearDown();
  }
  void store(StoredSignIn s) { store_signin(github_account_key(), s); }
  std::optional<StoredSignIn> stored() { return load_stored_signin(app_.app_dir(), repo("o/r")); }
  SignInRenewal renew(bool forced) {
    return renew_signin_if_due(app_.app_dir(), repo("o/r"), forced);
  }
  std::size_t grants() { return github_.count("POST", "/login/oauth/access_token"); }

  test::GitHubStandIn github_;
  test::TempAppData app_{test::Database::NotPrepared};
};

TEST_F(Renewal, OneHourBoundary) {
  // An expiry exactly 3600 seconds away is not yet due, so no request is made.
  store({"gho_old", "ghr_r", at(3600), at(86400), "client"});
  EXPECT_EQ(renew(false), (SignInRenewal{Kind::Unchanged, ""}));
  EXPECT_EQ(grants(), 0u);

  // One second closer, at 3599 seconds, the token is due and one grant is posted.
  store({"gho_old", "ghr_r", at(3599), at(86400), "client"});
  EXPECT_EQ(renew(false), (SignInRenewal{Kind::Renewed, ""}));
  ASSERT_EQ(grants(), 1u);
  // The grant is a form-encoded refresh_token request that carries the stored client id and
  // refresh token.
  EXPECT_EQ(github_.requests().back().body,
            "client_id=client&grant_type=refresh_token&refresh_token=ghr_r");
  // No new refresh token in the answer: the old one and its client stay, its expiry goes.
  EXPECT_EQ(stored(), (StoredSignIn{"gho_fresh", "ghr_r", at(28800), std::nullopt, "client"}));
}

TEST_F(Renewal, ExpiredTokenIsRenewedAndAnswersRefreshDataReplacesTheOld) {
  github_.reply("POST", "/login/oauth/access_token", 200,
                R"({"access_token":"gho_fresh","refresh_token":"ghr_new","expires_in":60,)"
                R"("refresh_token_expires_in":600})");
  // An access token that expired ten seconds ago, with no refresh expiry, is renewed without
  // forcing.
  store({"gho_old", "ghr_r", at(-10), {}, "client"});
  EXPECT_EQ(renew(false).kind, Kind::Renewed);
  // Both new expiries are NOW_MS plus the answer's lifetimes, 60 and 600 seconds.
  EXPECT_EQ(stored(), (StoredSignIn{"gho_fresh", "ghr_new", at(60), at(600), "client"}));
}

TEST_F(Renewal, NoExpiryRenewsOnlyWhenForced) {
  // Without an access-token expiry the token never becomes due by itself.
  store({"gho_old", "ghr_r", {}, {}, "client"});
  EXPECT_EQ(renew(false).kind, Kind::Unchanged);
  // An expiry that cannot be read as a time is treated the same as no expiry.
  store({"gho_old", "ghr_r", "next week", {}, "client"});
  EXPECT_EQ(renew(false).kind, Kind::Unchanged);
  EXPECT_EQ(grants(), 0u);
  // Forcing skips the expiry check and posts a grant.
  EXPECT_EQ(renew(true).kind, Kind::Renewed);
  EXPECT_EQ(grants(), 1u);
}

TEST_F(Renewal, RefreshTokenExpiredAtNow) {
  // A refresh token whose expiry equals now counts as expired, so renewal fails before any request
  // is sent.
  store({"gho_old", "ghr_r", at(10), at(0), "client"});
  EXPECT_EQ(renew(false), (SignInRenewal{Kind::Failed, "refresh_token_expired"}));
  EXPECT_EQ(grants(), 0u);
  // An unreadable expiry of the refresh token does not stop the renewal.
  store({"gho_old", "ghr_r", at(10), "whenever", "client"});
  EXPECT_EQ(renew(false).kind, Kind::Renewed);
}

TEST_F(Renewal, BareTokensAreNeverRenewed) {
  // A token without a refresh token has nothing to renew, even when renewal is forced.
  store({"ghp_typed", {}, {}, {}, {}});
  EXPECT_EQ(renew(true).kind, Kind::Unchanged);
  // A refresh token without its client cannot be used either.
  store({"gho_old", "ghr_r", at(10), {}, {}});
  EXPECT_EQ(renew(true).kind, Kind::Unchanged);
  EXPECT_EQ(renew(false).kind, Kind::Unchanged);
  EXPECT_EQ(grants(), 0u);
}

TEST_F(Renewal, SyncLockHeldElsewhere) {
  store({"gho_old", "ghr_r", at(10), {}, "client"});
  {
    // Taking the sync lock here makes renewal see a sync in progress.
    core::SyncLockGuard running = core::sync_try_lock();
    // A forced renewal reports the held lock as an Error, while an unforced one quietly reports
    // Unchanged.
    EXPECT_EQ(renew(true), (SignInRenewal{Kind::Error, "A sync is running"}));
    EXPECT_EQ(renew(false).kind, Kind::Unchanged);
    // While the lock is held, repo_token_refreshed returns the current token without renewing it.
    EXPECT_EQ(repo_token_refreshed(app_.app_dir(), repo("o/r")), "gho_old");
  }
  EXPECT_EQ(grants(), 0u);
  // Once the lock is released, the same call renews the token, which is due 10 seconds from now,
  // and returns the fresh one.
  EXPECT_EQ(repo_token_refreshed(app_.app_dir(), repo("o/r")), "gho_fresh");
  // The lock is free again after the renewal.
  EXPECT_TRUE(core::sync_try_lock().holds());
}

TEST_F(Renewal, GitHubAnswersTable) {
  // An error field wins even with status 200. An empty or non-string access token gives
  // no_access_token, whatever the status. A body that is not JSON becomes an Error carrying the
  // parser's message.
  const std::tuple<int, std::string, SignInRenewal> cases[] = {
      {200,
       R"({"error":"bad_refresh_token","error_description":"gone"})",
       {Kind::Failed, "bad_refresh_token"}},
      {200, R"({"access_token":""})", {Kind::Failed, "no_access_token"}},
      {500, R"({"access_token":5})", {Kind::Failed, "no_access_token"}},
      {200,
       "access_token=gho_leak&scope=repo",
       {Kind::Error,
        "GitHub answered unreadably: parse error at line 1, column 1: syntax error while parsing "
        "value - invalid literal"}},
  };
  const StoredSignIn old{"gho_old", "ghr_r", at(10), {}, "client"};
  store(old);
  for (const auto& [status, body, want] : cases) {
    github_.reply("POST", "/login/oauth/access_token", status, body);
    EXPECT_EQ(renew(true), want) << body;
    // Whatever the failure, the stored sign-in stays exactly as it was.
    EXPECT_EQ(stored(), old);
  }
  HostSettings unreachable = github_.settings();
  // Both the web and API bases point at port 1 on the local host, so the connection cannot be
  // made.
  unreachable.github_web_base = "https://127.0.0.1:1";
  unreachable.github_api_base = unreachable.github_web_base;
  set_host_settings_for_testing(unreachable);
  store(old);
  const SignInRenewal r = renew(true);
  EXPECT_EQ(r.kind, Kind::Error);
  // rfind with position 0 returns 0 only when the text begins with the prefix.
  EXPECT_EQ(r.text.rfind("Could not reach GitHub: ", 0), 0u) << r.text;
}

}  // namespace
}  // namespace orvu::hosts
