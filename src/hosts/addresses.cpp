/*
 * Turns a repository address into its host, its credential-store keys and its REST target by text
 * alone. https_host is the base: the GitLab server name, the address key and the GitLab server key
 * are built on it. The key functions then decide which store entry the two removal functions
 * delete. An address on the GitHub web host always maps to the one account key, so such
 * repositories share the account sign-in unless a typed token exists for one of them.
 */
#include "hosts/addresses.hpp"

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"

namespace orvu::hosts {

namespace {

constexpr std::string_view HTTPS = "https://";
constexpr std::string_view HTTP = "http://";

// Store removals are best effort: an AppError from the store is swallowed, so one failed removal
// never stops the rest of a tear-down.
void delete_ignoring_failure(std::string_view key) {
  try {
    core::keyring_delete_entry(key);
  } catch (const AppError&) {
    // Removals are finished by the next one.
  }
}

// Accepts an owner or repository name made only of ASCII letters, digits, '-', '.' and '_'. Empty,
// "." and ".." are refused, so neither part can name a current or parent folder.
bool plain_repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> https_host(std::string_view address) {
  std::string_view t = text::trim(address);
  if (!text::starts_with_ascii_ci(t, HTTPS)) return std::nullopt;
  t.remove_prefix(HTTPS.size());
  // NOTE: cutting at "?", "#" and "\" as well as "/" keeps "https://evil.example?@github.com/"
  // from reading as a GitHub address (and getting the GitHub sign-in).
  t = t.substr(0, t.find_first_of("/?#\\"));
  // rfind takes the last '@', so "a@b@host" leaves "host".
  if (auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  std::string host = text::ascii_lower(t);
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<std::string> gitlab_server_name(std::string_view address) {
  auto host = https_host(address);
  if (!host) return std::nullopt;
  return std::string(HTTPS) + *host;
}

std::string repo_address_key(std::string_view address) {
  // An address with no host never equals the web host, so it falls through to its trimmed text.
  // The www host is not matched here, so its addresses keep their own trimmed key.
  if (https_host(address) == github_web_host()) return github_account_key();
  return std::string(text::trim(address));
}

std::optional<std::string> typed_token_key(std::string_view address) {
  if (repo_address_key(address) != github_account_key()) return std::nullopt;
  std::string_view t = text::strip_trailing(text::trim(address), "/");
  t = text::strip_trailing(t, ".git");
  return "typed:" + std::string(t);
}

std::string format_gitlab_server_key(std::string_view server) {
  return "gitlab:" + std::string(text::strip_trailing(server, "/")) + "/";
}

std::optional<std::string> gitlab_server_key(std::string_view address) {
  auto name = gitlab_server_name(address);
  if (!name) return std::nullopt;
  // Both GitHub hosts give none, so a GitHub address never looks up a GitLab server entry.
  if (*name == std::string(HTTPS) + github_web_host() ||
      *name == std::string(HTTPS) + github_www_host())
    return std::nullopt;
  return format_gitlab_server_key(*name);
}

// Lookup order: the GitHub account key is returned at once. Otherwise it is the address's own key
// when the store holds a token under it, then the GitLab server key when that one exists. With
// neither stored, the address key is still returned, so callers always have a key to compare or
// delete.
std::string repo_token_key(std::string_view address) {
  std::string key = repo_address_key(address);
  if (key == github_account_key()) return key;
  if (core::repo_token_exists(key)) return key;
  if (auto server = gitlab_server_key(address); server && core::repo_token_exists(*server))
    return *server;
  return key;
}

void repo_token_delete(std::string_view address) {
  if (auto typed = typed_token_key(address)) delete_ignoring_failure(*typed);
}

void repo_token_replace(std::string_view address) {
  // When the store holds a typed token, that token alone is removed and the account or address
  // entry is left alone. Only without one does the token key's entry go.
  if (auto typed = typed_token_key(address); typed && core::keyring_get_entry(*typed)) {
    delete_ignoring_failure(*typed);
    return;
  }
  delete_ignoring_failure(repo_token_key(address));
}

bool is_http_url(std::string_view address) {
  // Checks only the scheme, ignoring case, after trimming; the rest of the address is not
  // examined.
  const std::string lower = text::ascii_lower(text::trim(address));
  return lower.starts_with(HTTP) || lower.starts_with(HTTPS);
}

std::optional<std::pair<std::string, std::string>> github_owner_repo(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  const std::string lower = text::ascii_lower(trimmed);
  std::string_view rest;
  for (const std::string& host : {github_web_host(), github_www_host()}) {
    const std::string prefix = std::string(HTTPS) + host + "/";
    if (lower.starts_with(prefix)) {
      rest = trimmed.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  rest = text::strip_trailing(rest, "/");
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  const std::string_view repo = rest.substr(slash + 1);
  if (!plain_repo_part(owner) || !plain_repo_part(repo)) return std::nullopt;
  return std::pair{std::string(owner), std::string(repo)};
}

std::optional<std::pair<std::string, std::string>> gitlab_project_path(std::string_view address) {
  std::string_view t = text::strip_trailing(text::trim(address), "/");
  if (t.starts_with(HTTPS))
    t.remove_prefix(HTTPS.size());
  else if (t.starts_with(HTTP))
    t.remove_prefix(HTTP.size());
  else
    return std::nullopt;
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = t.substr(0, slash);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  const std::string_view path = text::strip_trailing(t.substr(slash + 1), ".git");
  int segments = 0;
  size_t start = 0;
  // start runs up to path.size() inclusive, so the last segment, which has no '/', is still
  // counted; the empty pieces between "//" are not.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) ++segments;
    start = end + 1;
  }
  if (segments < 2) return std::nullopt;
  return std::pair{std::string(host), std::string(path)};
}

std::optional<TeamHost> team_host_of_url(std::string_view address, std::string_view host_kind) {
  // Both checks must pass: the server name needs https, while the project path alone would also
  // take http.
  if (host_kind == "gitlab") {
    auto server = gitlab_server_name(address);
    auto project = gitlab_project_path(address);
    if (!server || !project) return std::nullopt;
    return GitLabHost{*server, project->second};
  }
  if (host_kind == "github") {
    auto found = github_owner_repo(address);
    if (!found) return std::nullopt;
    // Every GitHub target carries the API base from github_api_base, whatever the address's host
    // was.
    return GitHubHost{github_api_base(), found->first, found->second};
  }
  return std::nullopt;
}

// GitLab shows its server without the scheme; every GitHub target shows the web host.
std::string team_host_name(const TeamHost& host) {
  if (const auto* lab = std::get_if<GitLabHost>(&host))
    return std::string(text::strip_leading(text::strip_leading(lab->server, HTTPS), HTTP));
  return github_web_host();
}

std::string repo_display_name(const TeamHost& host) {
  if (const auto* hub = std::get_if<GitHubHost>(&host)) return hub->owner + "/" + hub->repo;
  // std::get on the GitLab alternative holds because the variant has only these two kinds.
  return std::get<GitLabHost>(host).project;
}

}  // namespace orvu::hosts
