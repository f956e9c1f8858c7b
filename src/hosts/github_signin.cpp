/*
 * Runs the two halves of a device-code sign-in against GitHub, and checks the account of an
 * existing token. git_sync_github_start posts the client id to the device-code endpoint and
 * returns the codes and timing the page must show and wait by. git_sync_github_poll posts the
 * device code to the token endpoint and turns any non-token answer into a waiting, expired, denied
 * or error outcome; once a token arrives, it reads /user for the login and then fills the pending
 * sign-in slot. github_account_login makes the same /user check but reports every failure in its
 * result instead of throwing. The helpers in the unnamed namespace keep JSON lookups from throwing
 * on missing or mistyped members.
 */
#include "hosts/github_signin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/http.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"
#include "hosts/token_store.hpp"

namespace orvu::hosts {

namespace {

// Polling gaps in seconds. A server interval below MIN_INTERVAL is replaced by DEFAULT_INTERVAL: 3
// or 5 gives 5, while 6 stays 6 and 10 stays 10.
constexpr std::uint64_t DEFAULT_INTERVAL = 5;
constexpr std::uint64_t MIN_INTERVAL = 6;
// Seconds the device code lives when the answer gives no usable expires_in.
constexpr std::uint64_t DEFAULT_EXPIRES_IN = 900;

// Returns a reference to the member, or to a static null value when the answer is not an object or
// lacks the key. Callers can then test is_string() and the like without checking for presence
// first. The reference lives as long as answer.
const nlohmann::json& member(const nlohmann::json& answer, const char* key) {
  static const nlohmann::json missing;
  if (!answer.is_object()) return missing;
  auto it = answer.find(key);
  return it == answer.end() ? missing : *it;
}

// Accepts only JSON integers of at least zero: 30 gives 30, while -1, 30.5 and "30" all give
// nullopt.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The status is not checked here; each caller decides what a non-2xx answer means. Only
// HttpFailure is turned into the unreachable message; other exceptions pass through.
HttpResponse post_form(const HttpClient& client, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = github_web_base() + path;
  request.headers.emplace_back("Accept", "application/json");
  request.form = form_body(fields);
  try {
    return client.send(request);
  } catch (const HttpFailure& f) {
    throw AppError::other(fmt::format(texts::GITHUB_UNREACHABLE, f.what()));
  }
}

// Throws only when the body is not JSON; any JSON value, object or not, is returned.
nlohmann::json answer_or_throw(const HttpResponse& response) {
  auto answer = read_answer_json(response.body);
  if (!answer.value) throw AppError::other(fmt::format(texts::GITHUB_UNREADABLE, answer.error));
  return std::move(*answer.value);
}

// Maps the OAuth error code of a non-token answer to the page's status. Unknown or missing codes
// end as "error", with the server's error_description when it is a non-empty string and the
// generic text otherwise. login stays empty in every outcome.
DevicePollOutcome waiting_outcome(const nlohmann::json& answer) {
  const nlohmann::json& error = member(answer, "error");
  const std::string code = error.is_string() ? error.get<std::string>() : std::string();
  if (code == "authorization_pending") return {"pending", std::nullopt, texts::POLL_WAITING};
  if (code == "slow_down") return {"slow_down", std::nullopt, texts::POLL_WAITING};
  if (code == "expired_token") return {"expired", std::nullopt, texts::POLL_EXPIRED};
  if (code == "access_denied") return {"denied", std::nullopt, texts::POLL_DENIED};
  const nlohmann::json& description = member(answer, "error_description");
  if (description.is_string() && !description.get_ref<const std::string&>().empty())
    return {"error", std::nullopt, description.get<std::string>()};
  return {"error", std::nullopt, texts::POLL_ERROR};
}

}  // namespace

// An empty or blank client id fails before any request is made.
DeviceCodeStart git_sync_github_start(const GithubStartArgs& args) {
  const std::string client_id(text::trim(args.client_id));
  if (client_id.empty()) throw AppError::other(texts::GITHUB_NOT_CONFIGURED);
  const HttpClient client = host_http_client();
  const HttpResponse response =
      post_form(client, "/login/device/code", {{"client_id", client_id}, {"scope", "repo"}});
  // Unlike the poll, the start requires a 2xx status before its body is read.
  if (response.status < 200 || response.status > 299)
    throw AppError::other(fmt::format(texts::GITHUB_REFUSED_REQUEST, response.status));
  const nlohmann::json answer = answer_or_throw(response);
  const auto& device_code = member(answer, "device_code");
  const auto& user_code = member(answer, "user_code");
  const auto& uri = member(answer, "verification_uri");
  // All three strings must be present. Otherwise the reason shown is error_description, else
  // error, else the generic unknown text.
  if (device_code.is_string() && user_code.is_string() && uri.is_string()) {
    DeviceCodeStart start{device_code.get<std::string>(), user_code.get<std::string>(),
                          uri.get<std::string>()};
    const auto& interval = member(answer, "interval");
    if (auto n = non_negative(interval); n && *n >= MIN_INTERVAL)
      start.interval = *n;
    else
      start.interval = DEFAULT_INTERVAL;
    // An expires_in of 0 is kept; only a missing, negative or non-integer value falls back to 900.
    start.expires_in = non_negative(member(answer, "expires_in")).value_or(DEFAULT_EXPIRES_IN);
    return start;
  }
  std::string why = texts::UNKNOWN_ERROR;
  if (const auto& d = member(answer, "error_description"); d.is_string())
    why = d.get<std::string>();
  else if (const auto& e = member(answer, "error"); e.is_string())
    why = e.get<std::string>();
  throw AppError::other(fmt::format(texts::GITHUB_NOT_STARTED, why));
}

DevicePollOutcome git_sync_github_poll(const GithubPollArgs& args) {
  const std::string client_id(text::trim(args.client_id));
  const std::string device_code(text::trim(args.device_code));
  const HttpClient client = host_http_client();
  // GitHub's refusals of the device flow arrive as JSON whatever the status.
  const HttpResponse response =
      post_form(client, "/login/oauth/access_token",
                {{"client_id", client_id},
                 {"device_code", device_code},
                 {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  // Only an unreadable body throws here. The status is never inspected, so the token decision
  // rests on parse_token_response alone.
  const nlohmann::json answer = answer_or_throw(response);
  auto parsed = parse_token_response(answer, client_id, core::now_ms());
  // A non-token parse result is answered from the raw answer's error code, not from the parser's
  // message.
  if (std::holds_alternative<std::string>(parsed)) return waiting_outcome(answer);
  StoredSignIn signin = std::get<StoredSignIn>(std::move(parsed));

  // The new token is checked at once by asking /user for its login, through the same client.
  HttpRequest request;
  request.url = github_api_base() + "/user";
  request.headers.emplace_back("Accept", "application/vnd.github+json");
  request.headers.emplace_back("Authorization", "Bearer " + signin.token);
  HttpResponse account;
  try {
    account = client.send(request);
  } catch (const HttpFailure& f) {
    throw AppError::other(fmt::format(texts::GITHUB_ACCOUNT_UNREADABLE, f.what()));
  }
  const nlohmann::json user = answer_or_throw(account);
  const auto& login = member(user, "login");
  // An empty login counts as missing, so no sign-in is kept for an account without a name.
  if (!login.is_string() || login.get_ref<const std::string&>().empty())
    throw AppError::other(texts::GITHUB_NO_LOGIN);
  // The slot is filled only after the login is known, replacing whatever pending sign-in was
  // there.
  const std::string name = login.get<std::string>();
  *signin_mutex_lock() = PendingSignIn{name, std::move(signin)};
  return {"ok", name, fmt::format(texts::SIGNED_IN_AS, name)};
}

// Errors come back in out.error rather than as exceptions, including a failure to build the
// client.
AccountLogin github_account_login(std::string_view token) {
  AccountLogin out;
  std::optional<HttpClient> client;
  try {
    client.emplace(host_http_client());
  } catch (const AppError& e) {
    out.error = fmt::format(texts::GITHUB_UNREACHABLE, e.display());
    return out;
  }
  HttpRequest request;
  request.url = github_api_base() + "/user";
  github_request_headers(request, token);
  HttpResponse response;
  try {
    response = client->send(request);
  } catch (const HttpFailure& f) {
    out.error = fmt::format(texts::GITHUB_UNREACHABLE, f.what());
    return out;
  }
  // 401 is the only status treated as signed out. Any other status goes on to the body, where a
  // missing login gives GITHUB_NO_LOGIN.
  if (response.status == 401) {
    out.error = texts::GITHUB_SIGNED_OUT;
    return out;
  }
  auto answer = read_answer_json(response.body);
  if (!answer.value) {
    out.error = fmt::format(texts::GITHUB_UNREADABLE, answer.error);
    return out;
  }
  const auto& login = member(*answer.value, "login");
  if (!login.is_string() || login.get_ref<const std::string&>().empty()) {
    out.error = texts::GITHUB_NO_LOGIN;
    return out;
  }
  out.login = login.get<std::string>();
  return out;
}

}  // namespace orvu::hosts
