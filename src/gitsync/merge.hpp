// Bringing the fetched commit into the local branch: the refusal of a remote history that shares
// nothing with the local one (the remote was started over elsewhere), and the merge itself:
// nothing to do, a fast-forward (also onto a branch that does not exist yet), or a merge commit
// in which every conflicted file takes the remote's side. Nothing is lost by that: both sides'
// records are in the database, and the import of the same run decides record by record.
//
// Conflicted paths are written and deleted by hand, so each must be a safe relative path without
// a ".git" segment in any letter case; one that is not fails the merge before any file is
// touched, and the repository goes back to HEAD.
//
// Thread safety: runs on the caller's thread with its repository handle; no database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hosts/git_config.hpp"

struct git_repository;
struct git_signature;

namespace orvu::gitsync {

struct MergeOutcome {
  std::string outcome;  // "none", "fast-forward" or "merge"
  std::uint64_t conflicts = 0;
  bool operator==(const MergeOutcome&) const = default;
};

// AppError "The repository was started over from <who>" when HEAD and the fetched commit (40 hex)
// share no history; passes without a local commit.
void check_shared_history(git_repository* repo, std::string_view fetched);

MergeOutcome merge_remote(git_repository* repo, std::string_view fetched,
                          const hosts::GitConfig& config, const git_signature* signature);

// A path the merge may write by hand: is_safe_relative_path and no ".git" segment (ASCII case
// ignored).
bool is_writable_conflict_path(std::string_view path);

}  // namespace orvu::gitsync
