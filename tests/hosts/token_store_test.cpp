// The token store: stored forms, token answers, and lookup precedence, the move of older entries
// and removals on the real Secret Service.
#include "hosts/token_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/team_spaces.hpp"
#include "keyring_fixture.hpp"
#include "support/app_fixture.hpp"

namespace orvu::hosts {
namespace {

using nlohmann::json;
using test_support::KeyringTest;

// 2026-01-31T08:00:00Z
constexpr std::int64_t NOW_MS = 1769846400000;

// Tests the token store in two layers: pure conversions that need no keyring, and lookups, moves
// and removals run against the real Secret Service through KeyringTest. read_signin_secret and
// signin_secret are checked as a pair. A plain string reads as a bare token, and a JSON object
// reads as a full record. parse_token_response turns a GitHub answer into either a StoredSignIn or
// an error code, with expiries counted from the fixed NOW_MS. The keyring tests seed entries with
// put(), then check which entry stored_token_for_repo picks, where entries stored under older
// names move to, and what repo_token_replace and the space-removal calls delete. SpaceRemoval
// installs FakeTeamSpaces to record which team calls a removal makes and in what order.
TEST(StoredForms, SecretsReadBack) {
  struct Case {
    std::string secret;
    std::optional<StoredSignIn> want;
  };
  // A secret that does not begin with '{' is a bare token kept word for word, even when it is
  // blank or begins with a space. One that does begin with '{' must be a single object with a
  // non-empty string token, no repeated keys, no trailing text, and expiries that are strings or
  // null. Any other object, including a deeply nested unclosed one, reads as nothing. Unknown
  // fields are ignored.
  const Case cases[] = {
      {"ghp_plain", StoredSignIn{"ghp_plain", {}, {}, {}, {}}},
      {"   ", StoredSignIn{"   ", {}, {}, {}, {}}},
      {"", StoredSignIn{"", {}, {}, {}, {}}},
      {" {\"token\":\"x\"}", StoredSignIn{" {\"token\":\"x\"}", {}, {}, {}, {}}},
      {R"({"token":"t","refresh_token":"r","expires_at":"e","refresh_expires_at":null,"x":1})",
       StoredSignIn{"t", "r", "e", {}, {}}},
      {R"({"token":""})", std::nullopt},
      {R"({"token":"t","token":"u"})", std::nullopt},
      {R"({"token":"t"} x)", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"token":"t","expires_at":7})", std::nullopt},
      {"{not json", std::nullopt},
      {"{\"token\":\"t\",\"x\":" + std::string(1000, '['), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signin_secret(c.secret), c.want) << c.secret;
}

TEST(StoredForms, WrittenForms) {
  // With no refresh token and no access expiry, the bare token is written alone, and the refresh
  // expiry and client are dropped.
  EXPECT_EQ(signin_secret({"t", {}, {}, "later", "client"}), "t");
  // As soon as any of those fields is present, an object is written that holds only the fields
  // that are set.
  EXPECT_EQ(signin_secret({"t", {}, "2026-01-31T09:00:00Z", {}, {}}),
            R"({"token":"t","expires_at":"2026-01-31T09:00:00Z"})");
  const StoredSignIn full{"t", "r", "e", "re", "c"};
  // The fields come out in a fixed order: token, refresh_token, expires_at, refresh_expires_at,
  // client_id.
  EXPECT_EQ(
      signin_secret(full),
      R"({"token":"t","refresh_token":"r","expires_at":"e","refresh_expires_at":"re","client_id":"c"})");
  // A full record survives a write followed by a read unchanged.
  EXPECT_EQ(read_signin_secret(signin_secret(full)), full);
}

TEST(TokenAnswers, ConversionTable) {
  struct Case {
    json answer;
    TokenAnswer want;
  };
  // In the first case both lifetimes are added to NOW_MS, so 3600 gives one hour later and 0 gives
  // exactly now, and the client id comes along with the refresh token. The other successful
  // answers keep only the access token. Among the errors, a non-empty error string is returned as
  // the code. An empty error string with a non-string token gives an empty code. A non-string
  // error, or an answer that is not an object, gives no_access_token.
  const Case cases[] = {
      {{{"access_token", "a"},
        {"refresh_token", "r"},
        {"expires_in", 3600},
        {"refresh_token_expires_in", 0}},
       StoredSignIn{"a", "r", "2026-01-31T09:00:00Z", "2026-01-31T08:00:00Z", "client"}},
      {{{"access_token", "a"}, {"refresh_token", ""}, {"expires_in", 3600.0}},
       StoredSignIn{"a", {}, {}, {}, {}}},
      {{{"access_token", "a"}, {"expires_in", -5}, {"refresh_token_expires_in", "60"}},
       StoredSignIn{"a", {}, {}, {}, {}}},
      {{{"access_token", "a"}, {"expires_in", 1ull << 62}}, StoredSignIn{"a", {}, {}, {}, {}}},
      {{{"access_token", ""}}, std::string("no_access_token")},
      {{{"error", "authorization_pending"}}, std::string("authorization_pending")},
      {{{"error", ""}, {"access_token", 5}}, std::string("")},
      {{{"error", 5}}, std::string("no_access_token")},
      {json::array({1}), std::string("no_access_token")},
      {json("text"), std::string("no_access_token")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_token_response(c.answer, "client", NOW_MS), c.want) << c.answer.dump();
}

TEST(TokenAnswers, Rfc3339Reader) {
  // The offset is applied, so 10:00 at +02:00 is the same instant as 08:00Z. A missing zone, a
  // bare date, a leading blank or plain words give nullopt.
  EXPECT_EQ(parse_rfc3339_ms("2026-01-31T08:00:00Z"), NOW_MS);
  EXPECT_EQ(parse_rfc3339_ms("2026-01-31T10:00:00+02:00"), NOW_MS);
  EXPECT_EQ(parse_rfc3339_ms("2026-01-31T08:00:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_ms("2026-01-31"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_ms(" 2026-01-31T08:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_ms("soon"), std::nullopt);
}

TEST(TokenAnswers, SameRepository) {
  // The comparison ignores surrounding blanks, letter case, a .git suffix and a trailing slash.
  EXPECT_TRUE(same_repository(" https://GitHub.com/O/R.git/ ", "https://github.com/o/r"));
  EXPECT_FALSE(same_repository("https://github.com/o/r2", "https://github.com/o/r"));
}

class TokenStore : public KeyringTest {
 protected:
  test::TempAppData app_{test::Database::NotPrepared};
};

TEST_F(TokenStore, TypedTokenComesBeforeTheAccountSignIn) {
  const std::string account = key(github_account_key());
  const std::string a = repo("o/a.git"), b = repo("o/b");
  put(account, "gho_account");
  put(*typed_token_key(a), "ghp_typed");
  // A repository's own typed token is preferred over the account-wide sign-in.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), a), "ghp_typed");
  // A repository without a typed token falls back to the account sign-in.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), b), "gho_account");
  // The www form has neither a typed key nor a share of the account key.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), "https://www." + web() + "/o/a"), std::nullopt);

  // Storing a sign-in for a repository drops its typed token.
  store_signin(a, StoredSignIn{"gho_new", "r", "2030-01-01T00:00:00Z", {}, "c"});
  // Storing a sign-in for a repository deletes that repository's typed token.
  EXPECT_EQ(core::keyring_get_entry(*typed_token_key(a)), std::nullopt);
  // Repository b has no entry of its own, yet it reads the new sign-in, because the sign-in is
  // shared through the account.
  EXPECT_EQ(load_stored_signin(app_.app_dir(), b),
            (StoredSignIn{"gho_new", "r", "2030-01-01T00:00:00Z", {}, "c"}));
}

TEST_F(TokenStore, GitlabRepositoryFallsBackToItsServerToken) {
  // A random host name keeps this test's keyring entries apart from those of other runs.
  const std::string remote = "https://lab-" + core::new_uuid_v4().substr(0, 6) + ".test/g/p.git";
  const std::string server = key(*gitlab_server_key(remote));
  key(repo_address_key(remote));
  put(server, "glpat-server");
  // With only the server-wide entry present, that entry is used, and repo_token_key points writes
  // at it as well.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), remote), "glpat-server");
  EXPECT_EQ(repo_token_key(remote), server);
  EXPECT_EQ(host_kind_of(remote), "gitlab");
  put(repo_address_key(remote), "glpat-own");
  // Once the repository has its own entry, that entry wins and becomes the key to write.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), remote), "glpat-own");
  EXPECT_EQ(repo_token_key(remote), repo_address_key(remote));
  // A record whose token is empty is no sign-in, not a bare token.
  put(repo_address_key(remote), R"({"token":""})");
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), remote), std::nullopt);

  // A host that is neither GitHub nor a known GitLab server is classed as other.
  EXPECT_EQ(host_kind_of("https://plain-" + core::new_uuid_v4().substr(0, 6) + ".test/g/p"),
            "other");
}

TEST_F(TokenStore, OlderEntriesMoveToTheirNewNames) {
  const std::string account = key(github_account_key());
  const std::string mine = repo("me/mine"), other = repo("me/other.git");
  // A sign-in record under the raw address, and a typed token under the personal space's remote.
  put(mine, R"({"token":"gho_record","refresh_token":"r","client_id":"c"})");
  put(other, "ghp_typed_other");
  key(*typed_token_key(other));
  key(*typed_token_key(mine));
  // Recording other as the personal space's remote is what makes its raw-address entry count as an
  // older typed token.
  GitConfig personal;
  personal.remote = other;
  personal.connected_at = core::now_iso();
  personal.host_kind = "github";
  git_sync_write_config(core::space_sync_dir(app_.app_dir(), "", false).dir, personal);

  // Looked up with surrounding blanks, found under the trimmed address.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), " " + mine + " "), "gho_record");
  // The record under the raw address was removed when it was found...
  EXPECT_EQ(core::keyring_get_entry(mine), std::nullopt);
  // ...and the account entry now exists.
  EXPECT_TRUE(core::keyring_get_entry(account));
  // The other repository's typed token moved to its typed key (the account key was found first
  // this time, so the second candidate waits for a lookup that misses).
  core::keyring_delete_entry(account);
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), repo("me/third")), std::nullopt);
  EXPECT_EQ(core::keyring_get_entry(other), std::nullopt);
  EXPECT_EQ(core::keyring_get_entry(*typed_token_key(other)), "ghp_typed_other");
  // After the move, the typed token answers for its own repository.
  EXPECT_EQ(stored_token_for_repo(app_.app_dir(), other), "ghp_typed_other");
}

TEST_F(TokenStore, ReplaceRemovesTheTypedTokenFirstThenTheSignIn) {
  const std::string account = key(github_account_key());
  const std::string a = repo("o/a");
  put(account, "gho_account");
  put(*typed_token_key(a), "ghp_typed");
  // Each call removes one layer. The first removes the typed token; only a later call, when no
  // typed token is left, removes the account sign-in.
  repo_token_replace(a);
  EXPECT_EQ(core::keyring_get_entry(*typed_token_key(a)), std::nullopt);
  EXPECT_EQ(core::keyring_get_entry(account), "gho_account");
  repo_token_replace(a);
  EXPECT_EQ(core::keyring_get_entry(account), std::nullopt);
}

// Team data as a fake the test scripts.
class FakeTeamSpaces : public TeamSpaces {
 public:
  // Decides which path a removal takes: true keeps the space on disk, false takes it off the
  // computer.
  bool other_active = false;
  // The paths take_space_off_computer hands back for the removal to delete.
  std::vector<std::filesystem::path> paths;
  // The names of the calls made, in order, so that a test can tell which path ran.
  std::vector<std::string> calls;
  bool other_local_member_active(const db::DbGuard&, std::string_view, std::string_view) override {
    calls.push_back("other_local_member_active");
    return other_active;
  }
  void return_own_chats(const db::DbGuard&, std::string_view, std::string_view) override {
    calls.push_back("return_own_chats");
  }
  std::vector<std::filesystem::path> take_space_off_computer(const db::DbGuard&,
                                                             const std::filesystem::path&,
                                                             std::string_view,
                                                             std::string_view) override {
    calls.push_back("take_space_off_computer");
    return paths;
  }
  std::optional<std::string> last_owner_check(const db::DbGuard&, std::string_view,
                                              std::string_view) override {
    return std::nullopt;
  }
  MembershipRow remove_space_member(const db::DbGuard&, std::string_view, std::string_view,
                                    std::string_view) override {
    return {};
  }
};

class SpaceRemoval : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    // Unlike the other fixtures in this file, space removal needs a prepared database.
    app_.prepare();
    // Clearing the registry keeps space states left by earlier tests out of the count checks.
    core::reset_registry_for_testing();
    // Installs the fake so that removals reach it instead of real team data.
    set_team_spaces(team_);
  }
  void TearDown() override {
    // The fake is removed before the base TearDown so that no later test sees it.
    set_team_spaces(nullptr);
    KeyringTest::TearDown();
  }
  // Writes a GitHub sync config for a team space, creates its repository folder, and returns the
  // space's sync folder.
  std::filesystem::path connect(const std::string& id, const std::string& remote) {
    GitConfig c;
    c.remote = remote;
    c.connected_at = core::now_iso();
    c.host_kind = "github";
    const auto dir = core::space_sync_dir(app_.app_dir(), id, true).dir;
    git_sync_write_config(dir, c);
    std::filesystem::create_directories(dir / REPO_DIR);
    return dir;
  }
  test::TempAppData app_{test::Database::NotPrepared};
  std::shared_ptr<FakeTeamSpaces> team_ = std::make_shared<FakeTeamSpaces>();
};

TEST_F(SpaceRemoval, SharedSignInStaysAndOnlyTheTypedTokenGoes) {
  const std::string account = key(github_account_key());
  const std::string one = "11111111-1111-4111-8111-111111111111";
  const std::string two = "22222222-2222-4222-8222-222222222222";
  const auto dir_one = connect(one, repo("team/one"));
  connect(two, repo("team/two"));
  put(account, "gho_shared");
  put(*typed_token_key(repo("team/one")), "ghp_typed_one");
  const auto data = app_.app_dir() / "documents" / one;
  std::filesystem::create_directories(data);
  // The list handed back holds one folder that exists and one that does not.
  team_->paths = {data, app_.app_dir() / "missing"};
  { core::registry_lock()->state_of(one).nudge = true; }

  // Taking the space off this computer returns false, and the recorded calls show that
  // return_own_chats is not made on this path.
  EXPECT_FALSE(remove_space_sync_setup(app_.app_dir(), one, "person"));
  EXPECT_EQ(team_->calls,
            (std::vector<std::string>{"other_local_member_active", "take_space_off_computer"}));
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(std::filesystem::exists(dir_one));
  EXPECT_EQ(core::keyring_get_entry(*typed_token_key(repo("team/one"))), std::nullopt);
  // Space two still uses the account sign-in, so the sign-in stays.
  EXPECT_EQ(core::keyring_get_entry(account), "gho_shared");
  EXPECT_EQ(list_sync_spaces(app_.app_dir()), std::vector<std::string>{two});
  // The space's runtime state, created through nudge above, is gone from the registry.
  EXPECT_EQ(core::registry_lock()->space_states.count(one), 0u);

  // The last space on the sign-in takes it along.
  team_->paths = {};
  remove_space_sync_setup(app_.app_dir(), two, "person");
  EXPECT_EQ(core::keyring_get_entry(account), std::nullopt);
}

TEST_F(SpaceRemoval, AnotherLocalMemberKeepsEverythingOnDisk) {
  const std::string one = "11111111-1111-4111-8111-111111111111";
  const auto dir = connect(one, repo("team/one"));
  key(github_account_key());
  put(github_account_key(), "gho_x");
  // With another active local member, removal takes the keep path: it returns true, returns the
  // person's own chats, and leaves the config, the repository folder and the sign-in in place.
  team_->other_active = true;
  { core::registry_lock()->state_of(one).nudge = true; }
  EXPECT_TRUE(remove_space_sync_setup(app_.app_dir(), one, "person"));
  EXPECT_EQ(team_->calls,
            (std::vector<std::string>{"other_local_member_active", "return_own_chats"}));
  EXPECT_TRUE(read_git_config(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / REPO_DIR));
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), "gho_x");
  // Registry state is dropped on this path too.
  EXPECT_EQ(core::registry_lock()->space_states.count(one), 0u);
}

TEST_F(SpaceRemoval, PersonalGitSetupKeepsTheSyncFolder) {
  const auto sync = core::space_sync_dir(app_.app_dir(), "", false);
  GitConfig c;
  c.remote = repo("me/personal");
  c.connected_at = core::now_iso();
  c.host_kind = "github";
  git_sync_write_config(sync.dir, c);
  // Only the git config is removed from the personal sync folder, so this file survives.
  test::write_file(sync.dir / "machine.json", "{}");
  key(github_account_key());
  put(github_account_key(), "gho_x");
  remove_space_git_setup(app_.app_dir(), sync);
  EXPECT_FALSE(read_git_config(sync.dir));
  EXPECT_TRUE(std::filesystem::exists(sync.dir / "machine.json"));
  // No other space uses the account sign-in, so it is removed along with the setup.
  EXPECT_EQ(core::keyring_get_entry(github_account_key()), std::nullopt);
}

}  // namespace
}  // namespace orvu::hosts
