// GitLab: the address check's table (hostile spellings included), the token check against the
// GitLab stand-in with the answers GitLab gives, and the two commands on the real store.
#include "hosts/gitlab.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/refusal.hpp"
#include "keyring_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

using nlohmann::json;
using Kind = TokenVerdict::Kind;

// Folds success and failure into one string, prefixing errors with "! ", so one table can hold
// both outcomes.
std::string check(const std::string& address) {
  try {
    return gitlab_address_check(address);
  } catch (const AppError& e) {
    return "! " + e.display();
  }
}

// Each row's want is either the normalised address or one of these messages. A scheme other than
// https gets the https message, and user info gets the token message. A path, query, fragment or
// backslash gets the only message. An out-of-range port, a space or a non-numeric port gets
// not_address.
TEST(GitLabAddress, CheckTable) {
  const std::string plain =
      "! Type the server's name in plain letters, as it appears in the "
      "address bar on GitLab.";
  const std::string only =
      "! Type the GitLab server's address only, like https://gitlab.example.com";
  const std::string https =
      "! Orvu signs in to GitLab over https only: a token sent over http "
      "could be read by anyone on the network.";
  const std::string token = "! Put the token in the token field, not in the address.";
  const std::string not_address =
      "! That is not a GitLab address. It looks like https://gitlab.com or "
      "https://gitlab.example.com";
  // Accepted input is trimmed and lowercased, loses trailing slashes and the default port 443, and
  // keeps any other port; empty or blank input means gitlab.com. A leading-zero port, look-alike
  // or full-width letters, percent escapes, and the hexadecimal and single-number host forms all
  // get plain. A trailing dot, a bracketed IPv6 host, an IPv4 host with a port and a 70000-letter
  // name are accepted as given.
  const std::pair<std::string, std::string> cases[] = {
      {"git.corp.example", "https://git.corp.example"},
      {"HTTPS://GIT.Corp.Example:443/", "https://git.corp.example"},
      {"  git.corp.example//// ", "https://git.corp.example"},
      {"git.corp.example:8443", "https://git.corp.example:8443"},
      {"", "https://gitlab.com"},
      {" \t ", "https://gitlab.com"},
      {"git.corp.example:0443", plain},
      {"gіt.corp.example", plain},     // Cyrillic і
      {"ｇｉｔ.corp.example", plain},  // full-width letters
      {"git%2ecorp.example", plain},
      {"git.corp.example.", "https://git.corp.example."},
      {"0x7f.1", plain},
      {"2130706433", plain},
      {"git.corp.example:99999", not_address},
      {"git corp.example", not_address},
      {"git.corp.example:port", not_address},
      {"http://git.corp.example", https},
      {"ftp://git.corp.example", https},
      {"ssh://git@git.corp.example", https},
      {"user@git.corp.example", token},
      {"user:pw@git.corp.example", token},
      {"https://:pw@git.corp.example", token},
      {"git.corp.example/group/project", only},
      {"git.corp.example?x=1", only},
      {"git.corp.example#top", only},
      {"git.corp.example\\group", only},
      {"https://", plain},  // read as the host "https" with an empty port
      {"https://:443", not_address},
      {"[::1]", "https://[::1]"},
      {"127.0.0.1:8080", "https://127.0.0.1:8080"},
      {std::string(70000, 'a') + ".example", "https://" + std::string(70000, 'a') + ".example"},
  };
  // Only the first 80 characters of each address are printed on failure, which keeps the
  // 70000-character row readable.
  for (const auto& [address, want] : cases)
    EXPECT_EQ(check(address), want) << address.substr(0, 80);
}

TEST(GitLabAddress, ErrorMessages) {
  // A string message is used as is. An object message is flattened into "key values" pairs joined
  // by "; " in key order, which nlohmann::json keeps sorted, so base comes before user. Array
  // items are joined by ", " with non-strings dumped, as 1 and 5 show, and an empty object gives
  // an empty string.
  const std::pair<json, std::string> cases[] = {
      {{{"message", "403 Forbidden"}}, "403 Forbidden"},
      {{{"message", {{"user", "inactive"}, {"base", json::array({"is blocked"})}}}},
       "base is blocked; user inactive"},
      {{{"message", {{"a", json::array({"x", 1, "y"})}, {"b", 5}}}}, "a x, y; b 5"},
      {{{"message", json::object()}}, ""},
      {{{"message", 5}, {"error", "insufficient_scope"}}, "insufficient_scope"},
      {json::array(), "unknown error"},
      {nullptr, "unknown error"},
  };
  // When message is neither text nor an object, the error field is used instead; an answer that is
  // not an object gives "unknown error".
  for (const auto& [answer, want] : cases) EXPECT_EQ(gitlab_error_message(answer), want) << answer;
  // A scope error is either an exact error field or the phrase found inside message, and the match
  // is case-sensitive.
  EXPECT_TRUE(gitlab_scope_error({{"error", "insufficient_scope"}, {"message", "x"}}));
  EXPECT_TRUE(gitlab_scope_error({{"message", "the token has insufficient_scope here"}}));
  EXPECT_FALSE(gitlab_scope_error({{"error", "Insufficient_scope"}}));
}

class GitLabToken : public ::testing::Test {
 protected:
  // Only the CA bundle is set, so https to gitlab_ is checked against the test CA. The three
  // tokens carry the two sync scopes, api, and read_api alone.
  void SetUp() override {
    HostSettings s;
    s.ca_bundle = test::TlsStandIn::ca_file();
    set_host_settings_for_testing(s);
    gitlab_.add_token("glpat-sync", "dev", 42, {"read_user", "write_repository"});
    gitlab_.add_token("glpat-api", "admin", 1, {"api"});
    gitlab_.add_token("glpat-read", "viewer", 2, {"read_api"});
  }
  void TearDown() override { set_host_settings_for_testing(std::nullopt); }
  std::string shown() const { return gitlab_.server().substr(8); }
  test::GitLabStandIn gitlab_;
};

TEST_F(GitLabToken, ScopeTable) {
  struct Case {
    const char* token;
    TokenNeed need;
    Kind want;
  };
  // Sync needs read_user and write_repository, Manage needs api, and api also satisfies Sync.
  // read_api is not enough for either, and an unknown token is Rejected.
  const Case cases[] = {
      {"glpat-sync", TokenNeed::Sync, Kind::Accepted},
      {"glpat-read", TokenNeed::Sync, Kind::MissingScope},
      {"glpat-sync", TokenNeed::Manage, Kind::MissingScope},
      {"glpat-api", TokenNeed::Manage, Kind::Accepted},
      {"glpat-api", TokenNeed::Sync, Kind::Accepted},
      {"glpat-wrong", TokenNeed::Sync, Kind::Rejected},
  };
  for (const auto& c : cases) {
    const TokenVerdict v = gitlab_token_scopes(gitlab_.server(), c.token, c.need);
    EXPECT_EQ(v.kind, c.want) << c.token;
  }
  // Every GitLab request carries PRIVATE-TOKEN and no Authorization header.
  for (const auto& r : gitlab_.requests()) {
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_TRUE(r.headers.count("private-token"));
  }
  // gitlab_scopes_check turns a verdict into the text shown to the user, naming the scopes the
  // requested need lacks.
  const TokenVerdict sync = gitlab_token_scopes(gitlab_.server(), "glpat-read", TokenNeed::Sync);
  EXPECT_EQ(
      gitlab_scopes_check(sync, gitlab_.server()),
      "That token cannot send to the team's project: it needs the read_user and "
      "write_repository scopes. The \"Create one on GitLab\" link makes one with them ticked.");
  const TokenVerdict manage =
      gitlab_token_scopes(gitlab_.server(), "glpat-sync", TokenNeed::Manage);
  EXPECT_EQ(gitlab_scopes_check(manage, gitlab_.server()),
            "Making a project or adding people on GitLab needs a token with the api scope. The "
            "\"Create one on GitLab\" link makes one with it ticked.");
}

// A 401 means the token was not accepted. A 403 with insufficient_scope becomes the scope text,
// and other 403s quote the flattened message or "unknown error". A redirect, another status, a
// non-JSON 200 and a missing or non-string username each get their own text, and none of them is
// Accepted.
TEST_F(GitLabToken, UserAnswerTable) {
  const std::tuple<int, std::string, std::string> cases[] = {
      {401, "{}",
       shown() + " did not accept that token. Check it was copied whole and has not expired."},
      {403, R"({"error":"insufficient_scope","error_description":"x"})",
       "That token cannot send to the team's project: it needs the read_user and write_repository "
       "scopes. The \"Create one on GitLab\" link makes one with them ticked."},
      {403, R"({"message":"403 Forbidden - Your account has been blocked."})",
       shown() + " refused that token: 403 Forbidden - Your account has been blocked."},
      {403, "<html>blocked</html>", shown() + " refused that token: unknown error"},
      {403, R"({"message":{"base":["is blocked"],"user":"inactive"}})",
       shown() + " refused that token: base is blocked; user inactive"},
      {302, "", shown() + " sent Orvu somewhere else. Is that the GitLab server's address?"},
      {500, "{}", shown() + " answered 500. Is that a GitLab server?"},
      {200, "<html>", shown() + " answered in a way that is not GitLab's."},
      {200, R"({"username":""})",
       shown() + " did not say whose token it is. Is that a GitLab server?"},
      {200, R"({"username":7})",
       shown() + " did not say whose token it is. Is that a GitLab server?"},
  };
  for (const auto& [status, body, want] : cases) {
    // Each row replaces the /api/v4/user answer. The Location header matters only to the 302 row,
    // whose expected text reports the redirect without naming its target.
    gitlab_.reply("GET", "/api/v4/user", status, body, {{"Location", "https://127.0.0.1:1/x"}});
    const TokenVerdict v = gitlab_token_scopes(gitlab_.server(), "glpat-sync", TokenNeed::Sync);
    EXPECT_NE(v.kind, Kind::Accepted) << body;
    EXPECT_EQ(gitlab_scopes_check(v, gitlab_.server()), want) << status << " " << body;
  }
}

TEST_F(GitLabToken, UnknownScopesAreTakenAsEnough) {
  // /user answers normally here, so only the token-scope lookup varies. A 404, non-JSON, a string
  // scopes or an array still yields Accepted with the username as text, even for Manage.
  gitlab_.reply("GET", "/api/v4/user", 200, R"({"username":"dev","id":3})");
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {404, "{}"}, {200, "not json"}, {200, R"({"scopes":"api"})"}, {200, "[]"}}) {
    gitlab_.reply("GET", "/api/v4/personal_access_tokens/self", status, body);
    const TokenVerdict v = gitlab_token_scopes(gitlab_.server(), "x", TokenNeed::Manage);
    EXPECT_EQ(v.kind, Kind::Accepted) << body;
    EXPECT_EQ(v.text, "dev");
  }
}

TEST_F(GitLabToken, UnreachableServer) {
  // Nothing listens on port 1 of loopback, so the verdict is Failed, with a message naming host
  // and port that never includes the token.
  const TokenVerdict v = gitlab_token_scopes("https://127.0.0.1:1", "glpat-sync", TokenNeed::Sync);
  EXPECT_EQ(v.kind, Kind::Failed);
  EXPECT_EQ(v.text.rfind("Could not reach 127.0.0.1:1: ", 0), 0u) << v.text;
  EXPECT_EQ(v.text.find("glpat"), std::string::npos);
}

class GitLabCommands : public test_support::KeyringTest {
 protected:
  // This fixture uses the real keyring; server_key_ is the store key for the whole server, which
  // sign-in fills. config() marks a space host_kind "other" with a refusal mark, so a sign-in's
  // effect on both is visible.
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    settings_.ca_bundle = test::TlsStandIn::ca_file();
    set_host_settings_for_testing(settings_);
    gitlab_.add_token("glpat-sync", "dev", 42, {"read_user", "write_repository"});
    server_key_ = key(format_gitlab_server_key(gitlab_.server()));
    core::reset_registry_for_testing();
  }
  GitConfig config(const std::string& remote) {
    GitConfig c;
    c.remote = remote;
    c.connected_at = core::now_iso();
    c.host_kind = "other";
    c.token_rejected_at = core::now_iso();
    return c;
  }
  test::GitLabStandIn gitlab_;
  test::TempAppData app_{test::Database::NotPrepared};
  std::string server_key_;
};

TEST_F(GitLabCommands, SignInStoresTheTrimmedTokenAndClearsRefusals) {
  const std::string remote = gitlab_.server() + "/team/project.git";
  // An earlier token stored under the remote's own address key must be removed once the
  // server-wide token is kept.
  put(key(repo_address_key(remote)), "glpat-old-own");
  const auto team =
      core::space_sync_dir(app_.app_dir(), "33333333-3333-4333-8333-333333333333", true);
  git_sync_write_config(team.dir, config(remote));
  const auto personal = core::space_sync_dir(app_.app_dir(), "", false);
  git_sync_write_config(personal.dir, config("https://elsewhere.example/g/p"));
  { core::registry_lock()->state_of("x").last_error = "Git authentication failed"; }
  // The registry entry "x" set just above holds an authentication error; the sign-in must clear it
  // and set nudge, and must also reset this noted refusal.
  unconfirmed_refusal_note();

  // The token is sent padded with spaces and a newline; only the trimmed text reaches the store.
  const json answer = test::call_ok(
      "git_sync_gitlab_sign_in",
      {{"args", {{"host", gitlab_.server()}, {"token", "  glpat-sync \n"}, {"remote", remote}}}});
  EXPECT_EQ(answer.dump(),
            json({{"host", gitlab_.server()}, {"username", "dev"}, {"state", "ok"}}).dump());
  EXPECT_EQ(core::keyring_get_entry(server_key_), "glpat-sync");
  EXPECT_EQ(core::keyring_get_entry(repo_address_key(remote)), std::nullopt);
  // The team space whose remote is on this server loses its mark and becomes host_kind gitlab,
  // while the personal space on another host keeps its mark.
  auto cleared = read_git_config(team.dir);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->token_rejected_at, std::nullopt);
  EXPECT_EQ(cleared->host_kind, "gitlab");
  EXPECT_TRUE(read_git_config(personal.dir)->token_rejected_at);
  EXPECT_EQ(unconfirmed_refusals(), 0u);
  auto registry = core::registry_lock();
  EXPECT_EQ(registry->state_of("x").last_error, std::nullopt);
  EXPECT_TRUE(registry->state_of("x").nudge);
}

TEST_F(GitLabCommands, FailedSignInChangesNothing) {
  // The rows cover a blank token, a credential inside the address, a token the server rejects, a
  // Sync token asked for Manage, an unknown need and a missing host; none may store anything.
  const std::pair<json, std::string> cases[] = {
      {{{"host", gitlab_.server()}, {"token", "   "}}, "Paste the token GitLab showed you."},
      {{{"host", "u:glpat-sync@" + gitlab_.server().substr(8)}, {"token", "glpat-sync"}},
       "Put the token in the token field, not in the address."},
      {{{"host", gitlab_.server()}, {"token", "glpat-wrong"}},
       gitlab_.server().substr(8) +
           " did not accept that token. Check it was copied whole and has not expired."},
      {{{"host", gitlab_.server()}, {"token", "glpat-sync"}, {"need", "manage"}},
       "Making a project or adding people on GitLab needs a token with the api scope. The "
       "\"Create one on GitLab\" link makes one with it ticked."},
      {{{"host", gitlab_.server()}, {"token", "glpat-sync"}, {"need", "admin"}},
       "invalid args `args` for command `git_sync_gitlab_sign_in`: unknown variant `admin`, "
       "expected `sync` or `manage`"},
      {{{"token", "glpat-sync"}},
       "invalid args `args` for command `git_sync_gitlab_sign_in`: missing field `host`"},
  };
  for (const auto& [args, want] : cases) {
    // Requests are cleared on each pass, so the check after the loop covers only the last row,
    // which fails on its arguments.
    gitlab_.clear_requests();
    EXPECT_EQ(test::call_error("git_sync_gitlab_sign_in", {{"args", args}}), want) << args;
    EXPECT_EQ(core::keyring_get_entry(server_key_), std::nullopt);
  }
  EXPECT_TRUE(gitlab_.requests().empty());  // the last cases asked nothing
}

TEST_F(GitLabCommands, AccountStates) {
  // need defaults to "sync" here, and the last call omits need entirely.
  auto state = [&](const std::string& need = "sync") {
    return test::call_ok("git_sync_gitlab_account",
                         {{"args", {{"host", gitlab_.server()}, {"need", need}}}});
  };
  // The states run: none with nothing stored, ok with the username, scope when the stored token
  // lacks Manage, refused for a token the server rejects, and unknown when /user fails with 503.
  EXPECT_EQ(state().dump(),
            json({{"host", gitlab_.server()}, {"username", nullptr}, {"state", "none"}}).dump());
  put(server_key_, "glpat-sync");
  EXPECT_EQ(state()["username"], "dev");
  EXPECT_EQ(state()["state"], "ok");
  EXPECT_EQ(state("manage")["state"], "scope");
  put(server_key_, "glpat-gone");
  EXPECT_EQ(state()["state"], "refused");
  gitlab_.reply("GET", "/api/v4/user", 503, "{}");
  EXPECT_EQ(state()["state"], "unknown");
  // An http host is refused with the https message rather than reported as a state.
  EXPECT_EQ(test::call_error("git_sync_gitlab_account", {{"args", {{"host", "http://x"}}}}),
            "Orvu signs in to GitLab over https only: a token sent over http could be read by "
            "anyone on the network.");
}

}  // namespace
}  // namespace orvu::hosts
