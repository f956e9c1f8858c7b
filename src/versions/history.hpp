// The second source of older copies: the commits of a space's repository that changed an item's
// file in the sync folder. Reads only; never touches the network or the working tree.
//
// Thread safety: no shared state; call from any thread. Neither function needs the database
// guard or the sync lock (a sync that commits meanwhile only adds commits after the ones read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::versions {

inline constexpr std::size_t REPOSITORY_ENTRY_LIMIT = 100;

struct RepositoryVersion {
  std::string id;    // the commit id, 40 lower-case hexadecimal digits
  std::string time;  // committer time, "%Y-%m-%dT%H:%M:%SZ"; empty when out of range
  std::string who;   // the author's name without the sync's "Orvu on " prefix
  std::int64_t size = 0;
};

// Commits reachable from HEAD, newest commit time first, that add the item's file or give it a
// different blob than their first parent has; at most `limit`. A repository that cannot be
// opened or has no commit yet gives none; unreadable commits are passed over. Fails (Other, the
// library's text) only when the walk cannot be set up.
std::vector<RepositoryVersion> repository_versions(const std::filesystem::path& repo_dir,
                                                   std::string_view item_path,
                                                   std::size_t limit = REPOSITORY_ENTRY_LIMIT);

// The bytes of the item's file in the commit named by `commit_hex`. Every git failure is
// AppError(Other) with the library's text; a commit without the file is NotFound "That version
// has no such file".
std::string repository_file(const std::filesystem::path& repo_dir, std::string_view commit_hex,
                            std::string_view item_path);

// A commit time (seconds since 1970) as "%Y-%m-%dT%H:%M:%SZ"; empty outside the years 0..9999.
std::string commit_time_text(std::int64_t seconds);

// The author's name with every leading "Orvu on " removed.
std::string author_label(std::string_view name);

}  // namespace orvu::versions
