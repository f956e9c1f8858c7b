// The file half of the versions store: a copy of a workspace file's text taken just before it is
// replaced, kept in the table `versions` on this computer only. It lives with the database so
// that the workspace's writers can keep it without depending on the versions subsystem.
//
// Thread safety: run on the caller's thread with the connection of the DbGuard the caller
// holds, so a snapshot's reads and its insert are never interleaved with other database work.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/holder.hpp"

namespace orvu::db {

// A file's copies are at least this far apart, except before a restore or Orvu's own edit.
inline constexpr std::int64_t FILE_SNAPSHOT_INTERVAL_MS = 60'000;
inline constexpr std::string_view REASON_RESTORE = "restore";
inline constexpr std::string_view REASON_AGENT = "agent";

// Keeps `content` (the text about to be replaced) as a version of the workspace file
// (org_id, path). Skipped (false) while the newest copy is less than a minute old (reasons
// other than "restore" and "agent"; a newest copy dated in the future counts as recent), and
// when the newest copy holds the same bytes. The skip reads never fail the call; a failed
// insert throws AppError(Database).
bool snapshot_file_version(const DbGuard& connection, std::string_view org_id,
                           std::string_view path, std::string_view content,
                           std::string_view reason);

}  // namespace orvu::db
