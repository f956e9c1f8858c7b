// The checks the commands that connect, update, join or test a repository make before relying on
// it: https only, a team space on GitHub or GitLab, the host's word on the repository's
// visibility, and keeping a typed token; plus whether a token for an address is at hand.
//
// Thread safety: any thread. team_host_check and repo_visibility_check block on the network
// (8 s per request for the visibility); the token calls block on the credential store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::gitsync {

// AppError(Other) for http:// and for anything that is not a web address.
void https_remote_check(std::string_view address);

// The host kind to store ("github" or "gitlab"); an https server of kind "other" passes when it
// accepts the token as a GitLab server for sending.
std::string team_host_check(std::string_view address, std::string_view host_kind,
                            const std::optional<std::string>& token);

struct RepoVisibility {
  int verdict = 2;  // 0 not public, 1 public, 2 unknown
  std::string note;
};
// Never fails: every problem is verdict 2 with a note.
RepoVisibility repo_visibility_check(std::string_view address,
                                     const std::optional<std::string>& token);

// A GitHub address's token under its typed-token key (a GitHub sign-in stays), else under the
// repository key. The credential store's error passes on.
void store_repo_token(std::string_view address, std::string_view token);

// A typed token, the repository key's entry, the GitLab server's token or a stored GitHub
// sign-in; an unreadable store counts as none.
bool repo_has_token(const std::filesystem::path& app_data_dir, std::string_view address);

// "github", "gitlab" or "other", from the address text alone.
std::string address_host_kind(std::string_view address);

}  // namespace orvu::gitsync
