/*
 * Checks GitLab server addresses and personal access tokens, and stores an accepted token per
 * server. gitlab_address_check reduces what the user typed to an https origin. gitlab_token_scopes
 * then asks the server's /api/v4/user and, when it answers, the token's own scopes, returning a
 * TokenVerdict that gitlab_scopes_check turns into text. git_sync_gitlab_sign_in runs these in
 * that order, writes the token to the keyring, removes a per-repository entry it supersedes and
 * clears the rejected mark of connected spaces on the same server. git_sync_gitlab_account reports
 * the state of the stored token without changing anything.
 */
#include "hosts/gitlab.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/url.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/git_config.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/refusal.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"

namespace orvu::hosts {

namespace {

using Kind = TokenVerdict::Kind;

std::string message_host(std::string_view server) {
  return std::string(text::strip_leading(server, "https://"));
}

TokenVerdict verdict(Kind kind, std::string text = {}, TokenNeed need = TokenNeed::Sync) {
  return TokenVerdict{kind, std::move(text), need};
}

// Text of one value in a GitLab validation message. A string is used as is; an array becomes its
// string elements joined by ", ", with non-strings dropped; anything else becomes its JSON text,
// so 5 gives "5".
std::string entry_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    for (const auto& element : value) {
      if (!element.is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += element.get<std::string>();
    }
    return joined;
  }
  return value.dump();
}

// Exact, case-sensitive match against the string elements; non-strings are skipped.
bool has_scope(const nlohmann::json& scopes, std::string_view name) {
  for (const auto& s : scopes)
    if (s.is_string() && s.get_ref<const std::string&>() == name) return true;
  return false;
}

// The answer of one GitLab GET, or the client's error text.
std::variant<HttpResponse, std::string> gitlab_get(const HttpClient& client, const std::string& url,
                                                   std::string_view token) {
  // A transport failure is returned as text rather than thrown, so the caller can choose between a
  // Failed verdict and accepting the token.
  HttpRequest request;
  request.url = url;
  gitlab_request_headers(request, token);
  try {
    return client.send(request);
  } catch (const HttpFailure& f) {
    return std::string(f.what());
  }
}

}  // namespace

std::string gitlab_address_check(std::string_view address) {
  std::string input(text::strip_trailing(text::trim(address), "/"));
  if (input.empty()) input = gitlab_public_base();
  if (input.find("://") == std::string::npos) input = "https://" + input;

  auto parsed = core::url::parse(input);
  if (!parsed)
    throw AppError::other(fmt::format(texts::GITLAB_NOT_AN_ADDRESS, gitlab_public_base()));
  // The checks run in a fixed order, so the first failing rule decides the message: scheme, then
  // credentials, then path, query or fragment, then an empty host.
  if (parsed->scheme != "https") throw AppError::other(texts::GITLAB_HTTPS_ONLY);
  if (!parsed->username.empty() || !parsed->password.empty())
    throw AppError::other(texts::GITLAB_TOKEN_IN_ADDRESS);
  // A path such as "/group" is refused; the server must be given by its origin alone.
  if (!text::strip_trailing(text::strip_leading(parsed->path, "/"), "/").empty() || parsed->query ||
      parsed->fragment)
    throw AppError::other(texts::GITLAB_SERVER_ONLY);
  if (parsed->host.empty()) throw AppError::other(texts::GITLAB_NO_HOST);

  // The host as the parser rebuilt it, keeping an explicit port: host:8443.
  std::string host = parsed->host;
  if (parsed->port) host += ":" + std::to_string(*parsed->port);
  // The host exactly as typed, cut at the first slash. Lower-casing it and dropping :443 make
  // "GitLab.Example.com:443" compare as "gitlab.example.com".
  std::string_view typed = std::string_view(input).substr(input.find("://") + 3);
  std::string typed_host = text::ascii_lower(typed.substr(0, typed.find('/')));
  if (typed_host.ends_with(":443")) typed_host.resize(typed_host.size() - 4);
  // A host the parser had to convert (look-alike letters, percent escapes, numbers written
  // otherwise) is refused: the user must see the name they are sending the token to.
  if (typed_host != host) throw AppError::other(texts::GITLAB_PLAIN_LETTERS);
  return "https://" + host;
}

HttpClient gitlab_http_client() {
  return HttpClient(HttpClientOptions{HOST_TIMEOUT, Redirects::None});
}

// Example: {"message":{"name":["has already been taken"]}} gives "name has already been taken",
// and several keys are joined with "; ". A message of another type is ignored and error is tried
// next. A non-object answer gives the unknown-error text.
std::string gitlab_error_message(const nlohmann::json& answer) {
  if (answer.is_object()) {
    if (auto it = answer.find("message"); it != answer.end()) {
      if (it->is_string()) return it->get<std::string>();
      if (it->is_object()) {
        std::string parts;
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
          if (!parts.empty()) parts += "; ";
          parts += entry.key() + " " + entry_value(entry.value());
        }
        return parts;
      }
    }
    if (auto it = answer.find("error"); it != answer.end() && it->is_string())
      return it->get<std::string>();
  }
  return texts::UNKNOWN_ERROR;
}

// True when error is "insufficient_scope" or the message text contains it, which also covers a
// message object whose entries mention it.
bool gitlab_scope_error(const nlohmann::json& answer) {
  if (answer.is_object())
    if (auto it = answer.find("error");
        it != answer.end() && it->is_string() && *it == "insufficient_scope")
      return true;
  return gitlab_error_message(answer).find("insufficient_scope") != std::string::npos;
}

// Makes at most two requests with one client. The /user answer decides Rejected on 401, and
// MissingScope or Refused on 403 according to the body. It decides Failed on a transport failure,
// a 3xx (redirects are not followed), any other non-2xx, an unreadable body or a missing username.
// Only a 2xx with a username reaches the scope check.
TokenVerdict gitlab_token_scopes(std::string_view server, std::string_view token, TokenNeed need) {
  const std::string shown = message_host(server);
  std::optional<HttpClient> client;
  try {
    client.emplace(gitlab_http_client());
  } catch (const AppError& e) {
    return verdict(Kind::Failed, e.display());
  }
  auto user = gitlab_get(*client, std::string(server) + "/api/v4/user", token);
  if (auto* why = std::get_if<std::string>(&user))
    return verdict(Kind::Failed, fmt::format(texts::HOST_UNREACHABLE, shown, *why));
  const HttpResponse& u = std::get<HttpResponse>(user);
  if (u.status == 401) return verdict(Kind::Rejected);
  if (u.status == 403) {
    const nlohmann::json body = answer_json_or_null(u.body);
    if (gitlab_scope_error(body)) return verdict(Kind::MissingScope, {}, need);
    return verdict(Kind::Refused, gitlab_error_message(body));
  }
  if (u.status >= 300 && u.status <= 399)
    return verdict(Kind::Failed, fmt::format(texts::GITLAB_REDIRECTED, shown));
  if (u.status < 200 || u.status > 299)
    return verdict(Kind::Failed, fmt::format(texts::GITLAB_NOT_GITLAB_STATUS, shown, u.status));
  auto body = read_answer_json(u.body);
  if (!body.value) return verdict(Kind::Failed, fmt::format(texts::GITLAB_NOT_GITLAB_BODY, shown));
  std::string username;
  if (body.value->is_object())
    if (auto it = body.value->find("username"); it != body.value->end() && it->is_string())
      username = it->get<std::string>();
  // A 2xx body without a string username is not taken as a GitLab account answer.
  if (username.empty()) return verdict(Kind::Failed, fmt::format(texts::GITLAB_NO_USERNAME, shown));

  // A server that cannot tell the token's scopes is taken at its word that the token works.
  auto self =
      gitlab_get(*client, std::string(server) + "/api/v4/personal_access_tokens/self", token);
  const auto* s = std::get_if<HttpResponse>(&self);
  if (s == nullptr || s->status < 200 || s->status > 299) return verdict(Kind::Accepted, username);
  auto scopes_body = read_answer_json(s->body);
  if (!scopes_body.value || !scopes_body.value->is_object())
    return verdict(Kind::Accepted, username);
  auto scopes = scopes_body.value->find("scopes");
  if (scopes == scopes_body.value->end() || !scopes->is_array())
    return verdict(Kind::Accepted, username);
  // Manage needs api; Sync takes api or write_repository. Scopes ["read_api","write_repository"]
  // pass for Sync but give MissingScope for Manage.
  const bool enough = need == TokenNeed::Manage
                          ? has_scope(*scopes, "api")
                          : has_scope(*scopes, "api") || has_scope(*scopes, "write_repository");
  if (!enough) return verdict(Kind::MissingScope, {}, need);
  return verdict(Kind::Accepted, username);
}

// Accepted and Failed return v.text unchanged, so for Failed the whole message was already
// composed when the verdict was made.
std::string gitlab_scopes_check(const TokenVerdict& v, std::string_view server) {
  switch (v.kind) {
    case Kind::Rejected:
      return fmt::format(texts::GITLAB_REJECTED, message_host(server));
    case Kind::MissingScope:
      return v.need == TokenNeed::Manage ? texts::GITLAB_SCOPE_MANAGE : texts::GITLAB_SCOPE_SYNC;
    case Kind::Refused:
      return fmt::format(texts::GITLAB_REFUSED, message_host(server), v.text);
    case Kind::Failed:
    case Kind::Accepted:
      break;
  }
  return v.text;
}

// The address is checked before the token, and nothing is written until the token is Accepted.
GitLabAccount git_sync_gitlab_sign_in(const SignInArgs& args) {
  const std::string server = gitlab_address_check(args.host);
  const std::string token(text::trim(args.token));
  if (token.empty()) throw AppError::other(texts::GITLAB_EMPTY_TOKEN);
  const TokenVerdict checked = gitlab_token_scopes(server, token, args.need);
  if (checked.kind != Kind::Accepted) throw AppError::other(gitlab_scopes_check(checked, server));
  const auto app_dir = core::app_data_dir();

  const std::string server_key = format_gitlab_server_key(server);
  try {
    // An AppError from the store is passed on unchanged; any other standard exception becomes the
    // not-kept message.
    core::keyring_set_entry(server_key, token);
  } catch (const AppError&) {
    throw;  // the store's own error
  } catch (const std::exception&) {
    throw AppError::other(texts::GITLAB_NOT_KEPT);  // the write did not complete
  }

  // When the remote belongs to this server, its per-repository token entry is dropped now that the
  // server key holds a token. The GitHub account key is never deleted here, and a failed delete is
  // ignored.
  if (args.remote && gitlab_server_name(*args.remote) == server) {
    const std::string key = repo_address_key(*args.remote);
    if (key != github_account_key() && gitlab_server_key(*args.remote)) {
      try {
        core::keyring_delete_entry(key);
      } catch (const AppError&) {
      }
    }
  }
  // Each connected space on this server whose token was marked rejected is cleared, and a host
  // kind of "other" becomes "gitlab". A space whose config cannot be read or written is skipped,
  // so the rest still update.
  for (const ConnectedSpace& space : list_connected_spaces(app_dir)) {
    auto config = read_git_config(space.dir);
    if (!config || gitlab_server_key(config->remote) != server_key || !config->token_rejected_at)
      continue;
    config->token_rejected_at.reset();
    if (config->host_kind == "other") config->host_kind = "gitlab";
    try {
      git_sync_write_config(space.dir, *config);
    } catch (const AppError&) {
    }
  }
  // Called only after every config has been written.
  reset_unconfirmed_refusals();
  space_status_entry();
  return GitLabAccount{server, checked.text, "ok"};
}

// Only reads. It maps the stored token's verdict to a state: none when no token is stored, ok with
// the username, refused for a 401 or 403 refusal, scope, or unknown when the check failed.
GitLabAccount git_sync_gitlab_account(const AccountArgs& args) {
  const std::string server = gitlab_address_check(args.host);
  core::app_data_dir();
  auto token = core::keyring_get_entry(format_gitlab_server_key(server));
  if (!token) return GitLabAccount{server, std::nullopt, "none"};
  const TokenVerdict v = gitlab_token_scopes(server, *token, args.need);
  switch (v.kind) {
    case Kind::Accepted:
      return GitLabAccount{server, v.text, "ok"};
    case Kind::Rejected:
    case Kind::Refused:
      return GitLabAccount{server, std::nullopt, "refused"};
    case Kind::MissingScope:
      return GitLabAccount{server, std::nullopt, "scope"};
    case Kind::Failed:
      break;
  }
  return GitLabAccount{server, std::nullopt, "unknown"};
}

}  // namespace orvu::hosts
