// Taking a space's data off this computer before its repository's is taken instead (the replace
// and mirror choices of a first sync), and forgetting a space's sync bookkeeping when its
// repository starts again from nothing. A removal leaves no deletions behind: the repository
// must not lose records that only looked deleted here. Removed rows still go to the trash as
// every deletion does, and open conflicts stay for the user to settle.
//
// Thread safety: under the caller's database guard. remove_space_rows and remove_space_data run
// their own transactions; reset_sync_bookkeeping opens none.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "db/holder.hpp"

namespace orvu::gitsync {

// The space's rows of the knowledge tables (machines, documents, nodes, links and the rest), with
// their tombstones and seen marks.
void remove_space_rows(const db::DbGuard& db, std::string_view space_id);

// remove_space_rows, then the space's cases, chats and workflow profiles, its workspace
// bookkeeping and settled conflicts, then its workspace files (".git" and ".orvu" stay; text
// files are kept as versions first). Cases
// that another space's chats point to stay when the repository's working tree (when given) holds
// their record, so those chats keep their link. The first transaction may stay committed when
// the second fails; a file that cannot be removed stays.
void remove_space_data(const db::DbGuard& db, std::string_view space_id,
                       const std::filesystem::path& app_data_dir,
                       const std::optional<std::filesystem::path>& repo_dir);

// The space's tombstones (for `table`, or all), legacy ones without a space included for the
// personal space unless a team space claims them.
void delete_space_tombstones(const db::DbGuard& db, std::string_view space_id,
                             std::optional<std::string_view> table = std::nullopt);

// Forgets what the space's sync remembered (its tombstones, seen records and workspace files,
// settled conflicts), as for a repository that starts again from nothing. Stops at the first
// error.
void reset_sync_bookkeeping(const db::DbGuard& db, std::string_view space_id);

}  // namespace orvu::gitsync
