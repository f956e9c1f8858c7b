// A team space's membership as the sync side reads it: the member files on the remote branch
// (right after a fetch), and the refresh of the team host's people that each sync run of a team
// space makes at most every five minutes.
//
// Thread safety: blocking (network, files, database through the job's runner); run on the
// blocking pool. The refresh runs inside a sync run, under the global sync lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/git_config.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::syncfmt {
struct MemberFile;
}

namespace orvu::gitsync {

struct SyncJob;

// The member files found under "members/" on the remote branch, in tree order; empty when the
// remote has no branch or no such folder. Unreadable or invalid files are left out silently.
// Fetches into the space folder's "repo" (its remote-tracking branch moves); AppError with the
// git error's text when opening, fetching or reading the tree fails.
std::vector<syncfmt::MemberFile> read_member_files(const std::filesystem::path& space_dir,
                                                   const hosts::GitConfig& config,
                                                   const std::optional<std::string>& token);

// One member file: the six texts required, "github" and "left_at" text or null or missing,
// unknown keys ignored, a repeated key refused. AppError(Json) otherwise.
syncfmt::MemberFile member_file_read(std::string_view bytes);

// None when no refresh was made (personal space, not a GitHub or GitLab address, no token, a
// recent list, a host that did not answer); the report fields otherwise. AppError when the host
// no longer accepts the sign-in or no longer lists the signed-in account, or a database step
// fails.
std::optional<syncfmt::HostMembersReport> refresh_host_members(const SyncJob& job);

}  // namespace orvu::gitsync
