/*
 * Checks repository addresses and tokens before the connect, update, join and test commands rely
 * on them. https_remote_check and address_host_kind read only the address text. team_host_check
 * and repo_visibility_check ask the host over HTTP, and team_host_check does so only for kind
 * "other". The token functions go to the credential store and pick their keys from the address.
 * Check failures are AppError(Other) with connect_texts messages, except in the visibility check,
 * which turns every problem into verdict 2 with a note.
 */
#include "gitsync/repo_checks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "gitsync/connect_texts.hpp"
#include "hosts/addresses.hpp"
#include "hosts/gitlab.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/http.hpp"
#include "hosts/settings.hpp"
#include "hosts/token_store.hpp"

namespace orvu::gitsync {

namespace t = connect_texts;

namespace {

constexpr std::chrono::milliseconds VISIBILITY_TIMEOUT{8'000};

// A credential store that throws counts as holding no entry, so a probe never fails its caller.
bool stored(std::string_view key) {
  try {
    return core::repo_token_exists(key);
  } catch (const std::exception&) {
    return false;
  }
}

// Encodes only slashes, so the whole project path fits one URL segment: "group/sub/app" becomes
// "group%2Fsub%2Fapp".
std::string slashes_escaped(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

}  // namespace

void https_remote_check(std::string_view address) {
  const std::string_view trimmed = core::trim_unicode_space(address);
  if (core::ascii_lower(trimmed.substr(0, 7)) == "http://")
    throw AppError::other(std::string(t::PLAIN_HTTP));
  if (!hosts::is_http_url(trimmed)) throw AppError::other(std::string(t::NOT_WEB));
}

std::string team_host_check(std::string_view address, std::string_view host_kind,
                            const std::optional<std::string>& token) {
  // GitHub and GitLab pass at once with no network call; any kind besides these and "other" is
  // refused.
  if (host_kind == "github" || host_kind == "gitlab") return std::string(host_kind);
  if (host_kind != "other") throw AppError::other(std::string(t::TEAM_HOST));
  const std::string_view trimmed = token ? core::trim_unicode_space(*token) : std::string_view{};
  const auto server = hosts::gitlab_server_name(address);
  // Kind "other" needs a non-blank token and an address from which a GitLab server name can be
  // read.
  if (trimmed.empty() || !server) throw AppError::other(std::string(t::TEAM_HOST));
  const hosts::TokenVerdict verdict =
      hosts::gitlab_token_scopes(*server, trimmed, hosts::TokenNeed::Sync);
  // Only an Accepted verdict for the sync need makes the server count as GitLab; any other verdict
  // is reported through its scope check.
  if (verdict.kind == hosts::TokenVerdict::Kind::Accepted) return "gitlab";
  throw AppError::other(
      fmt::format(t::TEAM_HOST_ASKED, t::TEAM_HOST, hosts::gitlab_scopes_check(verdict, *server)));
}

RepoVisibility repo_visibility_check(std::string_view address,
                                     const std::optional<std::string>& token) {
  const std::string kind = address_host_kind(address);
  const auto project = hosts::gitlab_project_path(address);
  // The pair's first member is used as the GitLab server and its second as the repository path,
  // for GitHub as well.
  if (!project) return {2, std::string(t::NO_OWNER_REPO)};
  std::optional<hosts::HttpClient> client;
  try {
    client.emplace(hosts::HttpClientOptions{VISIBILITY_TIMEOUT, kind == "github"
                                                                    ? hosts::Redirects::SameOrigin
                                                                    : hosts::Redirects::None});
  } catch (const std::exception& e) {
    return {2, fmt::format(t::NO_CLIENT, e.what())};
  }
  hosts::HttpRequest request;
  request.headers.emplace_back("Accept", "application/json");
  if (kind == "github") {
    request.url = hosts::github_api_base() + "/repos/" + project->second;
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  } else {
    request.url = fmt::format("https://{}/api/v4/projects/{}", project->first,
                              slashes_escaped(project->second));
    if (token) request.headers.emplace_back("PRIVATE-TOKEN", *token);
  }
  hosts::HttpResponse response;
  try {
    response = client->send(request);
  } catch (const std::exception& e) {
    return {2, fmt::format(t::NOT_SENT, e.what())};
  }
  // Any status outside 200–299, such as 404, is verdict 2 with the status in the note rather than
  // a guess.
  if (response.status < 200 || response.status > 299)
    return {2, fmt::format(t::HTTP_STATUS, response.status)};
  const hosts::AnswerJson answer = hosts::read_answer_json(response.body);
  if (!answer.value) return {2, std::string(t::UNREADABLE)};
  const nlohmann::json& body = *answer.value;
  if (kind == "github") {
    const auto it = body.is_object() ? body.find("private") : body.end();
    if (!body.is_object() || it == body.end() || !it->is_boolean())
      return {2, std::string(t::GITHUB_SILENT)};
    if (it->get<bool>()) return {0, std::string(t::GITHUB_PRIVATE)};
    return {1, std::string(t::GITHUB_PUBLIC)};
  }
  // GitLab's "internal" counts as not public, like "private"; any other value or a missing field
  // falls to unknown.
  const auto it = body.is_object() ? body.find("visibility") : body.end();
  if (body.is_object() && it != body.end() && it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    if (v == "public") return {1, std::string(t::GITLAB_PUBLIC)};
    if (v == "internal" || v == "private") return {0, std::string(t::GITLAB_PRIVATE)};
  }
  return {2, std::string(t::HOST_SILENT)};
}

void store_repo_token(std::string_view address, std::string_view token) {
  // An address with a typed key keeps the token there; any other address goes to the sign-in
  // store.
  if (auto typed = hosts::typed_token_key(address)) {
    core::keyring_set_entry(*typed, token);
    return;
  }
  hosts::store_repo_signin(address, token);
}

bool repo_has_token(const std::filesystem::path& app_data_dir, std::string_view address) {
  // Looks at the typed key, then the repository key, then the GitLab server key; the sign-in
  // lookup runs only for addresses that have a typed key, and a failure there counts as none.
  if (auto typed = hosts::typed_token_key(address); typed && stored(*typed)) return true;
  if (stored(hosts::repo_address_key(address))) return true;
  if (auto server = hosts::gitlab_server_key(address); server && stored(*server)) return true;
  if (!hosts::typed_token_key(address)) return false;
  try {
    return hosts::stored_signin_lookup(app_data_dir, address).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::string address_host_kind(std::string_view address) {
  std::string kind = hosts::host_kind_of(address);
  // "share" is reported as "other", so callers never see that kind.
  return kind == "share" ? "other" : kind;
}

}  // namespace orvu::gitsync
