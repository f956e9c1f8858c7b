// Repository addresses: the text rules that tell, without the network, what a space's repository
// address is (a web address, on which host, which GitHub repository or GitLab project), under
// which credential key its token lives, and how to name it in a message. Only the token-key
// choice and the two removals look into the credential store.
//
// The rules never fail: an address that does not fit gives none, and the caller decides.
//
// Thread safety: any thread. The store operations block while the store works.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvu::hosts {

// The REST target of a team space's repository.
struct GitHubHost {
  std::string api;  // the GitHub API base
  std::string owner;
  std::string repo;
  bool operator==(const GitHubHost&) const = default;
};
struct GitLabHost {
  std::string server;   // "https://" + host
  std::string project;  // group/…/project
  bool operator==(const GitLabHost&) const = default;
};
using TeamHost = std::variant<GitHubHost, GitLabHost>;

// The lower-case host (":443" dropped, other ports kept) of an https address. The authority ends
// at the first "/", "?", "#" or "\", so a user part or a query can never pose as the host.
std::optional<std::string> https_host(std::string_view address);
// "https://" + https_host.
std::optional<std::string> gitlab_server_name(std::string_view address);
// The account key for an address on the GitHub web host, else the trimmed address.
std::string repo_address_key(std::string_view address);
// "typed:" + the trimmed address without trailing "/" and ".git"; only for GitHub web addresses.
std::optional<std::string> typed_token_key(std::string_view address);
// The key of the address's GitLab server; none on the GitHub hosts.
std::optional<std::string> gitlab_server_key(std::string_view address);
// "gitlab:" + server without trailing "/" + "/".
std::string format_gitlab_server_key(std::string_view server);
// The key the repository's token is taken from when it is removed or compared.
std::string repo_token_key(std::string_view address);
// Removes the typed token of the address; failures ignored.
void repo_token_delete(std::string_view address);
// Removes the stored token the repository uses: its typed one when there is one, else the entry
// of its token key (for GitHub the account sign-in itself); failures ignored.
void repo_token_replace(std::string_view address);

bool is_http_url(std::string_view address);
// (owner, repository) with their letter case, or none.
std::optional<std::pair<std::string, std::string>> github_owner_repo(std::string_view address);
// (host part, project path), or none.
std::optional<std::pair<std::string, std::string>> gitlab_project_path(std::string_view address);
// For the host kind "gitlab" or "github"; none otherwise or when the address does not fit.
std::optional<TeamHost> team_host_of_url(std::string_view address, std::string_view host_kind);
std::string team_host_name(const TeamHost& host);
std::string repo_display_name(const TeamHost& host);

}  // namespace orvu::hosts
