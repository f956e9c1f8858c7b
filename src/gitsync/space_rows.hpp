// Taking a space's synced rows off this computer before its repository's are taken instead (the
// replace and mirror choices of a first sync). The removal leaves no deletions behind: the
// repository must not lose records that only looked deleted here. Removed rows go to the trash
// as every deletion does.
//
// Thread safety: runs under the caller's database guard, in one transaction of its own.
#pragma once

#include <string_view>

#include "db/holder.hpp"

namespace orvu::gitsync {

// The space's rows of every synced table.
void remove_space_rows(const db::DbGuard& db, std::string_view space_id);

// Forgets what the space's sync remembered (its tombstones, seen records and workspace files,
// conflicts), as for a repository that starts again from nothing. Stops at the first error.
void reset_sync_bookkeeping(const db::DbGuard& db, std::string_view space_id);

}  // namespace orvu::gitsync
