// The names the team host commands choose or accept: the default repository name of a space,
// the repository name check, the git user that goes with a host kind, and the account names a
// person types or a host answers (GitHub logins, GitLab usernames, project paths). A name that
// passes these rules holds only ASCII letters, digits and a few marks, so it cannot change what a
// URL or a path means.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvu::teams {

// "orvu-team-" and the first eight ASCII letters and digits of the id, lower-cased.
std::string team_repo_name(std::string_view space_id);
// 1 to 100 bytes of ASCII letters, digits, "-", "." and "_".
bool valid_repo_name(std::string_view name);
// "github": the username or "git"; "gitlab": "oauth2"; else "git".
std::string git_user_for_host(std::string_view kind, const std::optional<std::string>& username);

// The GitHub login rule: trimmed, leading "@" removed, 1 to 39 ASCII letters, digits and "-",
// no "-" at either end, no "--". The cleaned login, or none.
std::optional<std::string> github_login_check(std::string_view typed);
// A GitLab username: 1 to 255 ASCII letters, digits, "-", "." and "_".
bool valid_gitlab_username(std::string_view name);
// A GitLab project or group path: "/"-separated segments of ASCII letters, digits, "-", "." and
// "_", none empty, "." or "..".
bool valid_gitlab_path(std::string_view path);

}  // namespace orvu::teams
