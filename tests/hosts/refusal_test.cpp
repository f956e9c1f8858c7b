// What a sync run does when git refuses the stored sign-in, with a scripted sync engine and the
// host stand-ins: the diagnosis's outcomes, the count of unconfirmed refusals, the refusal mark,
// the started-over note and the guarded run.
#include "hosts/refusal.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/log.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/addresses.hpp"
#include "hosts/token_store.hpp"
#include "keyring_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

constexpr const char* AUTH_FAILED = "Git authentication failed for the remote";

// Plays the engine's outcomes in order and remembers the token of each run.
class ScriptedCycle : public SyncCycle {
 public:
  explicit ScriptedCycle(std::deque<std::optional<std::string>> outcomes)
      : outcomes_(std::move(outcomes)) {}
  void run(const std::optional<std::string>& token) override {
    tokens.push_back(token);
    // ASSERT only returns from run, so an unscripted extra run still records its token and fails
    // the test, but throws nothing.
    ASSERT_FALSE(outcomes_.empty()) << "the engine ran more often than scripted";
    auto outcome = outcomes_.front();
    outcomes_.pop_front();
    if (outcome) throw AppError::other(*outcome);
  }
  std::vector<std::optional<std::string>> tokens;

 private:
  std::deque<std::optional<std::string>> outcomes_;
};

// Matching ignores case but not spacing, so the double space breaks the phrase. Texts about
// rejected or refused credentials or sign-ins, and the missing-token text, also count.
TEST(RefusalText, AuthFailureTable) {
  const std::pair<const char*, bool> cases[] = {
      {"Git AUTHENTICATION FAILED for x", true},
      {"authentication  failed", false},
      {"The host rejected the stored sign-in.", true},
      {"the server refused the credentials", true},
      {"Credentials were rejected", true},
      {"No token is stored for this repository", true},
      {"network unreachable", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_auth_failure_text(text), want) << text;
  // A null error is not an auth failure.
  EXPECT_FALSE(is_auth_failure_error(nullptr));
  const AppError io = AppError::io("authentication failed");
  EXPECT_TRUE(is_auth_failure_error(&io));
}

class Refusal : public test_support::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // KeyringTest skips without a session bus; returning here keeps the rest of setup off the
    // keyring.
    if (IsSkipped()) return;
    HostSettings s = github_.settings();
    set_host_settings_for_testing(s);
    // Registers the GitHub account key for deletion at TearDown, even in tests that never store
    // it.
    key(github_account_key());
    reset_unconfirmed_refusals();
    gitlab_.add_token("glpat-good", "dev", 5, {"api"});
  }
  void TearDown() override {
    core::set_clock_for_testing(nullptr);
    KeyringTest::TearDown();
  }
  void connect(const std::string& remote, const std::string& kind) {
    GitConfig c;
    c.remote = remote;
    c.connected_at = core::now_iso();
    c.host_kind = kind;
    git_sync_write_config(dir(), c);
  }
  std::filesystem::path dir() const { return core::space_sync_dir(app_.app_dir(), "", false).dir; }
  std::optional<std::string> run(ScriptedCycle& cycle) {
    auto error = run_with_refusal_diagnosis(app_.app_dir(), dir(), cycle);
    return error ? std::optional(error->display()) : std::nullopt;
  }
  std::string gitlab_remote() const { return gitlab_.server() + "/team/project.git"; }

  test::GitHubStandIn github_;
  test::GitLabStandIn gitlab_;
  test::TempAppData app_{test::Database::NotPrepared};
};

// The host check rejects the revoked token, so the refusal is confirmed: the error passes through
// unchanged, the config is marked and the stored token is deleted.
TEST_F(Refusal, RefusedGitLabTokenNeedsASignInAtOnce) {
  connect(gitlab_remote(), "gitlab");
  put(key(*gitlab_server_key(gitlab_remote())), "glpat-revoked");
  ScriptedCycle cycle({AUTH_FAILED});
  EXPECT_EQ(run(cycle), AUTH_FAILED);
  EXPECT_EQ(cycle.tokens, (std::vector<std::optional<std::string>>{"glpat-revoked"}));
  EXPECT_TRUE(read_git_config(dir())->token_rejected_at);
  EXPECT_EQ(core::keyring_get_entry(*gitlab_server_key(gitlab_remote())), std::nullopt);
  // The host check sent GitLab's header.
  EXPECT_EQ(gitlab_.requests().back().headers.at("private-token"), "glpat-revoked");
}

// Port 1 on localhost is unreachable, so the host can neither confirm nor deny the token. Two
// refusals in a row stay quiet and the third asks for a sign-in; a good run resets the count. The
// token is never deleted and the config never marked.
TEST_F(Refusal, UnreachableHostStaysQuietTwiceThenAsks) {
  const std::string remote = "https://localhost:1/team/project";
  connect(remote, "gitlab");
  put(key(*gitlab_server_key(remote)), "glpat-any");
  const std::string quiet =
      "The repository did not accept this sync. Your sign-in still works; Orvu tries again "
      "shortly.";
  const std::string ask =
      "Needs your sign-in: the repository keeps refusing this laptop's sync, and the host could "
      "not confirm the stored sign-in.";
  ScriptedCycle cycle(
      {AUTH_FAILED, AUTH_FAILED, std::nullopt, AUTH_FAILED, AUTH_FAILED, AUTH_FAILED, AUTH_FAILED});
  EXPECT_EQ(run(cycle), quiet);
  EXPECT_EQ(run(cycle), quiet);
  EXPECT_EQ(run(cycle), std::nullopt);  // a good run starts the count again
  EXPECT_EQ(run(cycle), quiet);
  EXPECT_EQ(run(cycle), quiet);
  EXPECT_EQ(run(cycle), ask);
  EXPECT_EQ(run(cycle), ask);
  EXPECT_FALSE(read_git_config(dir())->token_rejected_at);
  EXPECT_EQ(core::keyring_get_entry(*gitlab_server_key(remote)), "glpat-any");
}

// glpat-good passes the host check, so the blame moves to the repository, and nothing is marked or
// deleted.
TEST_F(Refusal, HostAcceptingTheAccountPointsAtTheRepository) {
  connect(gitlab_remote(), "gitlab");
  put(key(*gitlab_server_key(gitlab_remote())), "glpat-good");
  ScriptedCycle cycle({AUTH_FAILED});
  EXPECT_EQ(run(cycle),
            "The host accepts this account but refuses the sync repository. Check that the account "
            "still has access to it; an organization may require single sign-on approval.");
  EXPECT_FALSE(read_git_config(dir())->token_rejected_at);
  EXPECT_EQ(core::keyring_get_entry(*gitlab_server_key(gitlab_remote())), "glpat-good");
}

TEST_F(Refusal, GitHubKindOnTheWwwHostIsRefusedWithoutAsking) {
  const std::string remote = "https://www." + web() + "/o/r";
  connect(remote, "github");
  put(key(repo_address_key(remote)), "ghp_www");
  ScriptedCycle cycle({AUTH_FAILED});
  EXPECT_EQ(run(cycle), AUTH_FAILED);
  EXPECT_EQ(github_.count("GET", "/user"), 0u);
  EXPECT_TRUE(read_git_config(dir())->token_rejected_at);
  EXPECT_EQ(core::keyring_get_entry(repo_address_key(remote)), std::nullopt);
}

TEST_F(Refusal, RenewedSignInRefusedAgainWithTheAccountAccepted) {
  connect(repo("o/r"), "github");
  store_signin(github_account_key(), {"gho_old", "ghr_r", "2000-01-01T00:00:00Z", {}, "client"});
  github_.reply("POST", "/login/oauth/access_token", 200, R"({"access_token":"gho_fresh"})");
  github_.add_account("gho_fresh", "octo");
  // Both runs are refused while gho_fresh is a known account, so the diagnosis ends on the
  // repository message.
  ScriptedCycle cycle({AUTH_FAILED, AUTH_FAILED});
  EXPECT_EQ(run(cycle),
            "The host accepts this account but refuses the sync repository. Check that the account "
            "still has access to it; an organization may require single sign-on approval.");
  // The first run renewed the expired token itself, the diagnosis forced one more renewal.
  EXPECT_EQ(cycle.tokens, (std::vector<std::optional<std::string>>{"gho_fresh", "gho_fresh"}));
  EXPECT_EQ(github_.count("POST", "/login/oauth/access_token"), 2u);
  EXPECT_FALSE(read_git_config(dir())->token_rejected_at);
}

// With no expiry stored, the first run uses gho_old. Its refusal forces a renewal, and the retry
// with gho_fresh succeeds.
TEST_F(Refusal, RenewedSignInThatWorksEndsTheRunWell) {
  connect(repo("o/r"), "github");
  store_signin(github_account_key(), {"gho_old", "ghr_r", {}, {}, "client"});
  github_.reply("POST", "/login/oauth/access_token", 200, R"({"access_token":"gho_fresh"})");
  // One unconfirmed refusal is noted beforehand, so the good run can be seen resetting the count
  // to zero.
  unconfirmed_refusal_note();
  ScriptedCycle cycle({AUTH_FAILED, std::nullopt});
  EXPECT_EQ(run(cycle), std::nullopt);
  EXPECT_EQ(cycle.tokens, (std::vector<std::optional<std::string>>{"gho_old", "gho_fresh"}));
  EXPECT_EQ(unconfirmed_refusals(), 0u);
}

// The refresh answer is a 200 carrying an error field, and it still counts as a refusal. A warning
// is logged, the config is marked and the account key is deleted.
TEST_F(Refusal, RefusedRefreshTokenNeedsASignIn) {
  connect(repo("o/r"), "github");
  store_signin(github_account_key(), {"gho_old", "ghr_r", {}, {}, "client"});
  github_.reply("POST", "/login/oauth/access_token", 200, R"({"error":"bad_refresh_token"})");
  std::vector<std::string> warnings;
  log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Warn)
      warnings.push_back(std::string(target) + " " + std::string(message));
  });
  ScriptedCycle cycle({AUTH_FAILED});
  EXPECT_EQ(run(cycle), AUTH_FAILED);
  log::set_capture(nullptr);
  EXPECT_EQ(warnings, (std::vector<std::string>{"orvu_desktop_lib::commands::git_sync sync: GitHub "
                                                "refused the refresh token (bad_refresh_token)"}));
  EXPECT_TRUE(read_git_config(dir())->token_rejected_at);
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), std::nullopt);
}

// With nothing stored the engine runs without a token, and its no-token text counts as a refusal
// that marks the config.
TEST_F(Refusal, NoStoredTokenNeedsASignIn) {
  connect(repo("o/r"), "github");
  ScriptedCycle cycle({"No token is stored for this repository."});
  EXPECT_EQ(run(cycle), "No token is stored for this repository.");
  EXPECT_EQ(cycle.tokens, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(read_git_config(dir())->token_rejected_at);
}

// A started-over text with nothing after "from " records an empty reset_by, and the next records
// the name after it. The unrelated failure leaves that name in place.
TEST_F(Refusal, StartedOverNotes) {
  connect(repo("o/r"), "github");
  ScriptedCycle cycle({"The repository was started over from ",
                       "The repository was started over "
                       "from laptop-2",
                       "unrelated failure"});
  EXPECT_TRUE(run(cycle));
  EXPECT_EQ(read_git_config(dir())->reset_by, "");
  run(cycle);
  EXPECT_EQ(read_git_config(dir())->reset_by, "laptop-2");
  run(cycle);
  EXPECT_EQ(read_git_config(dir())->reset_by, "laptop-2");
}

// The mark is written only when the given remote matches the connected one.
TEST_F(Refusal, MarkOnlyTheMatchingRemote) {
  connect(repo("o/r"), "github");
  mark_token_rejected(dir(), repo("o/other"));
  EXPECT_FALSE(read_git_config(dir())->token_rejected_at);
  mark_token_rejected(dir(), repo("o/r"));
  EXPECT_TRUE(read_git_config(dir())->token_rejected_at);
}

// sync_space_guarded tries the lock without waiting: while another guard holds it, the call fails
// at once and the body never runs.
TEST_F(Refusal, GuardedRunTakesTheLockWithoutWaiting) {
  core::reset_registry_for_testing();
  core::set_registry_context("me");
  bool ran = false;
  {
    core::SyncLockGuard elsewhere = core::sync_try_lock();
    try {
      sync_space_guarded("me", [&] { ran = true; });
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "A sync is already running");
    }
  }
  EXPECT_FALSE(ran);
  // A space other than the registry context is refused, and the lock is free afterwards.
  try {
    sync_space_guarded("someone-else", [&] { ran = true; });
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "This space is not one of yours.");
  }
  EXPECT_TRUE(core::sync_try_lock().holds());  // released on the error
  // Inside the body the lock is held, so another try throws.
  sync_space_guarded("me", [&] {
    ran = true;
    EXPECT_THROW(core::sync_try_lock(), AppError);
  });
  EXPECT_TRUE(ran);
  core::set_registry_context(std::nullopt);
}

}  // namespace
}  // namespace orvu::hosts
