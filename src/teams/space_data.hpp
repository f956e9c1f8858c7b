// Taking a team space's data off this computer without it looking like a deletion: the delete
// triggers write tombstones, trash rows and notes of unbound case chats, so the removal takes
// watermarks first and afterwards drops everything they wrote. Also the database step of a
// confirmed leave (local_space_cleanup) and the paths the caller deletes afterwards.
//
// Thread safety: under the caller's database guard; the callers hold the global sync lock so that
// no sync exports or imports the space meanwhile. Temporary tables belong to the one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "db/holder.hpp"

namespace orvu::teams {

struct DeletionMarks {
  std::int64_t trash = 0;
  std::optional<std::int64_t> case_chats;  // none: unknown, nothing of them is dropped
};

// Copies the tombstones aside and takes the trash and case-chat watermarks.
DeletionMarks snapshot_deletions_before(const db::DbGuard& db);
// Drops the tombstones, trash rows and case-chat notes written since the snapshot.
void keep_older_deletions(const db::DbGuard& db, const DeletionMarks& marks);

// The space's tombstones (of one table when given), with the legacy ones without a space that
// belong to it.
void delete_space_tombstones(const db::DbGuard& db, std::string_view space_id,
                             std::optional<std::string_view> table);

// The space's rows of the knowledge tables, in one transaction; nothing is left in the trash.
void remove_space_rows(const db::DbGuard& db, std::string_view space_id);
// remove_space_rows, then cases, chats and workflow profiles, bookkeeping, conflicts, and the
// entries of the space's workspace folder except ".git" and ".orvu".
void remove_space_data(const db::DbGuard& db, std::string_view space_id,
                       const std::filesystem::path& app_data_dir);

// The person's own chats held in the team space are filed under their personal space again.
std::uint64_t return_chats_to_personal(const db::DbGuard& db, std::string_view space_id,
                                       std::string_view user_id);

// Removes what a left team space keeps on this computer; the files and folders the caller
// deletes after the database work. Only a team space (a UUID other than the person's id).
std::vector<std::filesystem::path> remove_left_space_data(const db::DbGuard& db,
                                                          const std::filesystem::path& app_data_dir,
                                                          std::string_view space_id,
                                                          std::string_view user_id);

// The stored document path when it may be deleted: absolute, without "..", its existing parent
// resolved, and then inside the application data folder's "documents" folder. A teammate's row
// names the path, so nothing outside that folder is ever handed back.
std::optional<std::filesystem::path> deletable_document_path(
    const std::filesystem::path& app_data_dir, std::string_view stored);

}  // namespace orvu::teams
