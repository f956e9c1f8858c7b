// The GitHub account commands through the dispatcher: keeping the pending sign-in (and keeping it
// pending when the store refuses it), telling the account's login, and using the sign-in for one
// space.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/git_config.hpp"
#include "hosts/refusal.hpp"
#include "hosts/token_store.hpp"
#include "keyring_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

using nlohmann::json;

// Runs the GitHub account commands on the real keyring through KeyringTest; when that base skips
// the test, SetUp stops early. The registry context "me-1" is the org_id the relink tests pass for
// the caller's own space. TearDown empties the sign-in slot and the context again, so no test sees
// another's state.
class GithubAccount : public test_support::KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    set_host_settings_for_testing(github_.settings());
    key(github_account_key());
    signin_mutex_lock()->reset();
    core::reset_registry_for_testing();
    core::set_registry_context("me-1");
  }
  void TearDown() override {
    signin_mutex_lock()->reset();
    core::set_registry_context(std::nullopt);
    KeyringTest::TearDown();
  }
  // Fills the pending sign-in slot as if the device poll had finished for this login.
  void pending(const std::string& login, StoredSignIn s) {
    *signin_mutex_lock() = PendingSignIn{login, std::move(s)};
  }
  // username "old" and a set token_rejected_at let tests see whether a command rewrote the
  // username or cleared the mark.
  GitConfig config(const std::string& remote) {
    GitConfig c;
    c.remote = remote;
    c.username = "old";
    c.connected_at = core::now_iso();
    c.host_kind = "github";
    c.token_rejected_at = "2026-01-01T00:00:00.000Z";
    return c;
  }
  std::filesystem::path personal() const {
    // An empty id with false picks the personal space's folder; team folders are built with a UUID
    // id and true.
    return core::space_sync_dir(app_.app_dir(), "", false).dir;
  }
  test::GitHubStandIn github_;
  test::TempAppData app_;
};

TEST_F(GithubAccount, KeepWithNothingPending) {
  // With nothing pending and no stored account token, keep fails. Once a token is already stored,
  // the same call succeeds, returns null and leaves that token as it was.
  EXPECT_EQ(test::call_error("git_sync_github_keep_sign_in"),
            "The GitHub sign-in did not finish. Sign in again.");
  put(github_account_key(), "gho_kept");
  EXPECT_EQ(test::call_ok("git_sync_github_keep_sign_in"), nullptr);
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), "gho_kept");
}

TEST_F(GithubAccount, KeepStoresTheBareTokenAndClearsRefusals) {
  git_sync_write_config(personal(), config(repo("me/notes")));
  const auto team =
      core::space_sync_dir(app_.app_dir(), "44444444-4444-4444-8444-444444444444", true);
  git_sync_write_config(team.dir, config("https://www." + web() + "/t/r"));
  // Records one unconfirmed refusal so the test can see keep reset the count to zero.
  unconfirmed_refusal_note();
  pending("octo", {"gho_new", {}, {}, {}, "client"});
  EXPECT_EQ(test::call_ok("git_sync_github_keep_sign_in"), nullptr);
  // Only the access token string ends up under the account key.
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), "gho_new");
  EXPECT_FALSE(*signin_mutex_lock());
  EXPECT_EQ(unconfirmed_refusals(), 0u);
  EXPECT_EQ(read_git_config(personal())->token_rejected_at, std::nullopt);
  // The www form has a key of its own: its mark stays.
  EXPECT_TRUE(read_git_config(team.dir)->token_rejected_at);
}

TEST_F(GithubAccount, RefusedStoreKeepsTheSignInPending) {
  // The store refuses a secret that is not UTF-8 text.
  pending("octo", {"gho_\xff", {}, {}, {}, {}});
  const std::string error = test::call_error("git_sync_github_keep_sign_in");
  // The error comes from the store with the "Keyring error: " prefix, and the slot still holds the
  // octo sign-in so it can be kept later.
  EXPECT_EQ(error.rfind("Keyring error: ", 0), 0u) << error;
  auto slot = signin_mutex_lock();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->login, "octo");
}

TEST_F(GithubAccount, AccountLogin) {
  // login stays null through three states: nothing stored, only a typed token for one repository,
  // and an account token github_ does not know yet. It is reported only after add_account makes
  // that token valid.
  EXPECT_EQ(test::call_ok("git_sync_github_account"), json({{"login", nullptr}}));
  // A typed token alone is no account sign-in.
  put(*typed_token_key(repo("o/r")), "ghp_typed");
  github_.add_account("ghp_typed", "typist");
  EXPECT_EQ(test::call_ok("git_sync_github_account"), json({{"login", nullptr}}));
  put(github_account_key(), "gho_live");
  EXPECT_EQ(test::call_ok("git_sync_github_account"), json({{"login", nullptr}}));  // rejected
  github_.add_account("gho_live", "octo");
  EXPECT_EQ(test::call_ok("git_sync_github_account"), json({{"login", "octo"}}));
}

TEST_F(GithubAccount, RelinkUsesTheSignInForTheSpace) {
  git_sync_write_config(personal(), config(repo("me/notes")));
  put(*typed_token_key(repo("me/notes")), "ghp_typed");
  pending("octo", {"gho_relinked", {}, {}, {}, {}});
  unconfirmed_refusal_note();
  // Relink on the personal space replaces the typed token with the pending sign-in. The answer and
  // git.json carry the login as username with the mark cleared, the account key holds the new
  // token, and the typed token's entry is deleted. The slot and the refusal count are both
  // emptied.
  const json state = test::call_ok("git_sync_github_relink", {{"args", {{"org_id", "me-1"}}}});
  EXPECT_EQ(state["has_token"], true);
  EXPECT_EQ(state["config"]["username"], "octo");
  EXPECT_EQ(state["config"]["token_rejected_at"], nullptr);
  const auto written = read_git_config(personal());
  EXPECT_EQ(written->username, "octo");
  EXPECT_EQ(written->token_rejected_at, std::nullopt);
  // The state JSON must start with config and, inside it, remote, so key order is part of the
  // answer.
  EXPECT_EQ(git_sync_state_json(written, true).dump().rfind(R"({"config":{"remote":)", 0), 0u);
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), "gho_relinked");
  EXPECT_EQ(core::keyring_get_entry(*typed_token_key(repo("me/notes"))), std::nullopt);
  EXPECT_FALSE(*signin_mutex_lock());
  EXPECT_EQ(unconfirmed_refusals(), 0u);
}

TEST_F(GithubAccount, RelinkOnTheWwwFormUsesItsAddressKey) {
  // A www remote's token is stored under that address's own key instead of the account key, just
  // as keep leaves a www team's mark alone.
  const std::string www = "https://www." + web() + "/me/notes";
  git_sync_write_config(personal(), config(www));
  pending("octo", {"gho_www", {}, {}, {}, {}});
  test::call_ok("git_sync_github_relink", {{"args", {{"org_id", "me-1"}}}});
  EXPECT_EQ(core::keyring_get_entry(key(www)), "gho_www");
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), std::nullopt);
}

TEST_F(GithubAccount, RelinkRefusals) {
  // The refusals are checked in this order: no git.json, an org_id other than the context, a
  // remote off GitHub, then an empty slot.
  EXPECT_EQ(test::call_error("git_sync_github_relink", {{"args", {{"org_id", "me-1"}}}}),
            "No repository is connected");
  EXPECT_EQ(test::call_error("git_sync_github_relink", {{"args", {{"org_id", "someone-else"}}}}),
            "This space is not one of yours.");
  git_sync_write_config(personal(), config("https://gitlab.example/g/p"));
  pending("octo", {"gho_x", {}, {}, {}, {}});
  EXPECT_EQ(
      test::call_error("git_sync_github_relink", {{"args", {{"org_id", "me-1"}}}}),
      "This space's repository is not on " + web() +
          ", so a GitHub sign-in cannot reach it. Its own sign-in is in Settings, under Sync.");
  // Refusing a remote that is not on GitHub leaves the sign-in pending.
  EXPECT_TRUE(*signin_mutex_lock());
  git_sync_write_config(personal(), config(repo("me/notes")));
  signin_mutex_lock()->reset();
  EXPECT_EQ(test::call_error("git_sync_github_relink", {{"args", {{"org_id", "me-1"}}}}),
            "Sign in with GitHub first");
  // None of the refused calls wrote git.json, so the username is still "old".
  EXPECT_EQ(read_git_config(personal())->username, "old");
}

}  // namespace
}  // namespace orvu::hosts
