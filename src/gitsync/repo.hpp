// The operations on a space's working repository that the sync cycle and the git sync commands
// share: open or create it (with core.symlinks and core.filemode off), keep "origin" on the
// configured address, the attributes file, the commit signature, committing the whole working
// tree, reading HEAD, the check that the repository holds this space, the working-tree status,
// the test whether changed paths matter, restoring paths from HEAD, and the marker files.
// Every git failure is an AppError with the texts of transport.hpp's git_error_text.
//
// Thread safety: a repository handle is used by one thread at a time; every caller opens its own
// inside one piece of blocking work. Nothing here touches the database.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/git_config.hpp"

struct git_repository;
struct git_signature;

namespace orvu::gitsync {

struct RepoFree {
  void operator()(git_repository* repo) const noexcept;
};
using Repository = std::unique_ptr<git_repository, RepoFree>;
struct SignatureFree {
  void operator()(git_signature* signature) const noexcept;
};
using Signature = std::unique_ptr<git_signature, SignatureFree>;

// Opens the repository at the folder unchanged, or creates the folder and a new repository whose
// HEAD names refs/heads/<branch> (unborn).
Repository open_or_init_repo(const std::filesystem::path& folder, std::string_view branch);
// Opens an existing repository (no search upwards); none when there is none.
Repository open_existing_repo(const std::filesystem::path& folder);

// Creates "origin" with the address, or sets its address when it differs byte for byte.
void ensure_origin_remote(git_repository* repo, std::string_view url);
// Writes ".gitattributes" (no line-ending conversion) unless a file of that name is there.
void write_gitattributes(const std::filesystem::path& folder);
// Author and committer of every sync commit: the configuration's author, now.
Signature sync_signature(const hosts::GitConfig& config);

// Stages every file (additions and deletions) and commits with HEAD as parent; the new commit's
// id, or none when the tree equals HEAD's.
std::optional<std::string> commit_worktree(git_repository* repo, const git_signature* signature,
                                           std::string_view message);
// The same for a worktree_status answer the caller has already: stages exactly those paths.
std::optional<std::string> commit_paths(git_repository* repo, const git_signature* signature,
                                        std::string_view message,
                                        const std::vector<std::string>& paths);
// HEAD's commit id (40 hex); none for an unborn branch or a failure.
std::optional<std::string> head_commit_id(git_repository* repo);
// The merge base of two commits, none when there is none.
std::optional<std::string> merge_base_id(git_repository* repo, std::string_view a,
                                         std::string_view b);

// Reads a file of a source by relative path; throws when it cannot.
using SourceReader = std::function<std::string(std::string_view relative_path)>;
// Refuses a manifest of a newer format and a repository that holds another space; passes when
// there is no manifest.
void check_repo_manifest(const SourceReader& read, std::string_view space_id, bool is_team);

// Changed paths (index change first, else working-tree change), untracked files included.
std::vector<std::string> worktree_status(git_repository* repo);
// Whether any path matters: manifest.json never does, machine files only when "name" or
// "app_version" changed, anything else always.
bool has_meaningful_changes(const std::vector<std::string>& paths, git_repository* repo);
// Restores exactly these paths from HEAD (forced); nothing for an empty list or no HEAD.
void checkout_head(git_repository* repo, const std::vector<std::string>& paths);

// Whole-file writers of the markers: AppError(Io) on failure, which the cycle ignores.
void write_file_text(const std::filesystem::path& path, std::string_view text);
void write_marker_file(const std::filesystem::path& path);

}  // namespace orvu::gitsync
