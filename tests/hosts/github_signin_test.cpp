// GitHub's device sign-in against the GitHub stand-in: the start answer's table, the poll
// outcomes' table, and what reaches the pending slot.
#include "hosts/github_signin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "hosts/settings.hpp"
#include "hosts/token_store.hpp"
#include "support/app_fixture.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::hosts {
namespace {

using nlohmann::json;

// Device sign-in needs no keyring. The settings point GitHub's addresses at github_, and the slot
// is emptied before and after each test.
class DeviceSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    set_host_settings_for_testing(github_.settings());
    signin_mutex_lock()->reset();
  }
  void TearDown() override {
    set_host_settings_for_testing(std::nullopt);
    signin_mutex_lock()->reset();
  }
  // Returns the display text of the AppError the start throws, or records a failure and returns
  // empty if the start succeeds.
  std::string start_error(const std::string& client_id = "client") {
    try {
      git_sync_github_start({client_id});
    } catch (const AppError& e) {
      return e.display();
    }
    ADD_FAILURE() << "the start succeeded";
    return {};
  }
  test::GitHubStandIn github_;
};

TEST_F(DeviceSignIn, StartSendsTheClientAndScope) {
  // The client id is trimmed before it is sent. device-1, WDJB-MJHT, 5 and 899 are github_'s
  // default answer to a start.
  const DeviceCodeStart start = git_sync_github_start({"  client-1 "});
  EXPECT_EQ(start.device_code, "device-1");
  EXPECT_EQ(start.user_code, "WDJB-MJHT");
  EXPECT_EQ(start.interval, 5u);
  EXPECT_EQ(start.expires_in, 899u);
  const auto requests = github_.requests();
  // One start makes exactly one request: a form-encoded POST that asks for JSON back and requests
  // the repo scope.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "client_id=client-1&scope=repo");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Orvu");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(DeviceSignIn, BlankClientSendsNothing) {
  // A client id that is blank after trimming fails before any request is made.
  EXPECT_EQ(start_error("   "), "GitHub sign-in is not configured in this build");
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(DeviceSignIn, IntervalAndExpiryTable) {
  // 5 is both the floor and the default for interval. 0, 3 and -7 become 5; 5.0, the text "10" and
  // null are not integers and also give 5; 6 and 10 are kept.
  const std::pair<json, std::uint64_t> intervals[] = {
      {0, 5}, {3, 5}, {5, 5}, {5.0, 5}, {"10", 5}, {-7, 5}, {6, 6}, {10, 10}, {nullptr, 5}};
  for (const auto& [interval, want] : intervals) {
    // An empty device_code is not refused here; only interval varies between rows.
    github_.reply("POST", "/login/device/code", 200,
                  json{{"device_code", ""},
                       {"user_code", "u"},
                       {"verification_uri", "v"},
                       {"interval", interval}}
                      .dump());
    EXPECT_EQ(git_sync_github_start({"c"}).interval, want) << interval;
  }
  // expires_in has no floor, so 0 and 1 are kept. A negative or fractional value becomes 900, as
  // does a missing key.
  const std::pair<json, std::uint64_t> expiries[] = {{0, 0}, {1, 1}, {-1, 900}, {60.5, 900}};
  for (const auto& [expires, want] : expiries) {
    github_.reply("POST", "/login/device/code", 200,
                  json{{"device_code", "d"},
                       {"user_code", "u"},
                       {"verification_uri", "v"},
                       {"expires_in", expires}}
                      .dump());
    EXPECT_EQ(git_sync_github_start({"c"}).expires_in, want) << expires;
  }
  github_.reply("POST", "/login/device/code", 200,
                R"({"device_code":"d","user_code":"u","verification_uri":"v"})");
  EXPECT_EQ(git_sync_github_start({"c"}).expires_in, 900u);
}

TEST_F(DeviceSignIn, StartFailureTable) {
  // A non-200 status wins even over a good body. A JSON error key gives its error_description
  // after the colon, even when that description is empty, or the error code itself when none is
  // sent. A wrong-typed device_code or a non-object answer gives "unknown error", and non-JSON
  // text gives the parser's message.
  const std::tuple<int, std::string, std::string> cases[] = {
      {404, R"({"device_code":"d","user_code":"u","verification_uri":"v"})",
       "GitHub refused the sign-in request (HTTP 404)"},
      {200, R"({"error":"unauthorized_client","error_description":"The client is unknown."})",
       "GitHub did not start the sign-in: The client is unknown."},
      {200, R"({"error":"slow_down","error_description":""})",
       "GitHub did not start the sign-in: "},
      {200, R"({"error":"bad"})", "GitHub did not start the sign-in: bad"},
      {200, R"({"device_code":5,"user_code":"u","verification_uri":"v"})",
       "GitHub did not start the sign-in: unknown error"},
      {200, R"(["device_code"])", "GitHub did not start the sign-in: unknown error"},
      {200, "device_code=d&user_code=u",
       "GitHub answered unreadably: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
      {200, std::string(200, '['), ""},
  };
  for (const auto& [status, body, want] : cases) {
    github_.reply("POST", "/login/device/code", status, body);
    const std::string text = start_error();
    // An empty want marks the deeply nested unclosed array, whose parser text is not pinned, so
    // only the prefix is compared.
    if (want.empty())
      EXPECT_EQ(text.rfind("GitHub answered unreadably: ", 0), 0u) << text;
    else
      EXPECT_EQ(text, want) << body;
  }
}

TEST_F(DeviceSignIn, UnreachableHostIsReported) {
  // Port 1 on loopback is expected to refuse the connection, so the start fails with the "Could
  // not reach GitHub: " prefix.
  HostSettings s = github_.settings();
  s.github_web_base = "https://127.0.0.1:1";
  set_host_settings_for_testing(s);
  EXPECT_EQ(start_error().rfind("Could not reach GitHub: ", 0), 0u);
}

// Every answer comes with HTTP 400, so the outcome is chosen from the body, not the status.
// authorization_pending and slow_down both keep waiting, while expired_token and access_denied get
// their own statuses. Any other error shows error_description when it is non-empty and a fixed
// message otherwise, as does an empty access_token or a non-string error.
TEST_F(DeviceSignIn, PollOutcomeTable) {
  struct Case {
    json answer;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      {{{"error", "authorization_pending"}, {"error_description", "still waiting"}},
       "pending",
       "Waiting for you to confirm the code on GitHub"},
      {{{"error", "slow_down"}, {"interval", 10}},
       "slow_down",
       "Waiting for you to confirm the code on GitHub"},
      {{{"error", "expired_token"}}, "expired", "The code expired. Start again."},
      {{{"error", "access_denied"}}, "denied", "You cancelled the sign-in on GitHub."},
      {{{"error", "incorrect_device_code"}, {"error_description", "The code is wrong."}},
       "error",
       "The code is wrong."},
      {{{"error", "x"}, {"error_description", ""}},
       "error",
       "GitHub reported an error during sign-in."},
      {{{"access_token", ""}}, "error", "GitHub reported an error during sign-in."},
      {{{"error", 5}}, "error", "GitHub reported an error during sign-in."},
  };
  for (const auto& c : cases) {
    github_.reply("POST", "/login/oauth/access_token", 400, c.answer.dump());
    const DevicePollOutcome out = git_sync_github_poll({"client", "device-1"});
    EXPECT_EQ(out.status, c.status) << c.answer.dump();
    EXPECT_EQ(out.message, c.message) << c.answer.dump();
    EXPECT_EQ(out.login, std::nullopt);
  }
  // None of these outcomes fills the pending slot.
  EXPECT_FALSE(*signin_mutex_lock());
  const auto last = github_.requests().back();
  // The poll body carries the device-code grant type, percent-encoded so that each colon reads
  // %3A.
  EXPECT_EQ(last.body,
            "client_id=client&device_code=device-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-"
            "type%3Adevice_code");
}

TEST_F(DeviceSignIn, ConfirmedCodeFillsThePendingSlot) {
  // add_account makes /user answer "octo" for gho_new, which the poll needs once it has the token.
  github_.add_account("gho_new", "octo");
  github_.reply("POST", "/login/oauth/access_token", 200,
                R"({"access_token":"gho_new","token_type":"bearer","scope":"repo",)"
                R"("refresh_token":"ghr_r","expires_in":28800})");
  // Client id and device code are trimmed. The outcome serialises to status ok, the login and a
  // message naming it.
  const DevicePollOutcome out = git_sync_github_poll({" client ", " device-1 "});
  EXPECT_EQ(json::parse(orvu::json::write(out).dump()),
            (json{{"status", "ok"}, {"login", "octo"}, {"message", "Signed in as octo"}}));
  // The slot keeps the token, the refresh token and the trimmed client id. expires_at is set from
  // an answer that carries expires_in.
  auto slot = signin_mutex_lock();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->login, "octo");
  EXPECT_EQ((*slot)->signin.token, "gho_new");
  EXPECT_EQ((*slot)->signin.refresh_token, "ghr_r");
  EXPECT_EQ((*slot)->signin.client_id, "client");
  EXPECT_TRUE((*slot)->signin.expires_at);
}

TEST_F(DeviceSignIn, UnusableAccountAnswerLeavesTheSlot) {
  *signin_mutex_lock() = PendingSignIn{"earlier", StoredSignIn{"gho_old", {}, {}, {}, {}}};
  // The slot already holds an earlier sign-in, and the token answer is fine, so only the account
  // lookup fails below.
  github_.reply("POST", "/login/oauth/access_token", 200, R"({"access_token":"gho_secret_1"})");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1})", "GitHub did not return the account name"},
      {R"({"login":""})", "GitHub did not return the account name"},
      {"<html>", "GitHub answered unreadably: "},
  };
  // Each /user answer is unusable: no login, an empty login, or not JSON. The poll must throw with
  // the listed prefix, its message must never contain the access token, and the earlier slot must
  // survive.
  for (const auto& [body, want] : cases) {
    github_.reply("GET", "/user", 200, body);
    try {
      git_sync_github_poll({"client", "d"});
      ADD_FAILURE() << body;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display().rfind(want, 0), 0u) << e.display();
      EXPECT_EQ(e.display().find("gho_secret_1"), std::string::npos);
    }
  }
  EXPECT_EQ((*signin_mutex_lock())->login, "earlier");
  const auto user = github_.requests().back();
  // The /user request carries the new token as a Bearer header and asks for GitHub's JSON media
  // type.
  EXPECT_EQ(user.headers.at("authorization"), "Bearer gho_secret_1");
  EXPECT_EQ(user.headers.at("accept"), "application/vnd.github+json");
}

TEST_F(DeviceSignIn, CommandsAnswerThroughTheDispatcher) {
  // Through the dispatcher, a command's arguments arrive under the "args" key.
  test::TempAppData app(test::Database::NotPrepared);
  const json started = test::call_ok("git_sync_github_start", {{"args", {{"client_id", "c"}}}});
  // Both sides go through nlohmann::json, whose object keys are sorted, so comparing the dumps
  // ignores field order. verification_uri is built from github_.base().
  EXPECT_EQ(
      started.dump(),
      json::parse(R"({"device_code":"device-1","user_code":"WDJB-MJHT","verification_uri":")" +
                  github_.base() + R"(/login/device","interval":5,"expires_in":899})")
          .dump());
  // A missing device_code is an argument error naming the field, while the unknown key "x" in the
  // next call is ignored.
  EXPECT_EQ(test::call_error("git_sync_github_poll", {{"args", {{"client_id", "c"}}}}),
            "invalid args `args` for command `git_sync_github_poll`: missing field `device_code`");
  const json polled = test::call_ok(
      "git_sync_github_poll", {{"args", {{"client_id", "c"}, {"device_code", "d"}, {"x", 1}}}});
  EXPECT_EQ(polled["status"], "pending");
}

}  // namespace
}  // namespace orvu::hosts
