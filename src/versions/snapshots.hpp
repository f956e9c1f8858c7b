// The versions store's writers: copies of an item taken just before it changes, kept in the
// table `versions` on this computer only.
//
// Thread safety: run on the caller's thread with the connection of the DbGuard the caller
// holds, so a snapshot's reads and its insert are never interleaved with other database work.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/holder.hpp"

namespace orvu::versions {

// A file's copies are at least this far apart, except before a restore or Orvu's own edit.
inline constexpr std::int64_t FILE_SNAPSHOT_INTERVAL_MS = 60'000;
inline constexpr std::string_view REASON_RESTORE = "restore";
inline constexpr std::string_view REASON_AGENT = "agent";
// A copy an import keeps of what it replaces or deletes.
inline constexpr std::string_view REASON_SYNC = "sync";
// Refusals of a record snapshot; {} is the table's name as given.
inline constexpr std::string_view NO_VERSIONS_TEXT = "{} has no versions";
inline constexpr std::string_view MALFORMED_RECORD_ID_TEXT = "Malformed record id";

// Keeps `content` (the text about to be replaced) as a version of the workspace file
// (org_id, path). Skipped (false) while the newest copy is less than a minute old (reasons
// other than "restore" and "agent"; a newest copy dated in the future counts as recent), and
// when the newest copy holds the same bytes. The skip reads never fail the call; a failed
// insert throws AppError(Database).
bool snapshot_file_version(const db::DbGuard& connection, std::string_view org_id,
                           std::string_view path, std::string_view content,
                           std::string_view reason);

// Keeps the current row of a synced record (table, record_id: its key values joined with "|")
// as a version, its content the row object as compact JSON with the members in byte order.
// Skipped (false) when the row does not exist or the newest copy holds the same text; records
// have no throttle. Fails with Other "{table} has no versions" for a table that does not sync,
// Other "Malformed record id" when the id has the wrong number of pieces, or AppError(Database).
bool snapshot_record_version(const db::DbGuard& connection, std::string_view org_id,
                             std::string_view table, std::string_view record_id,
                             std::string_view reason);

}  // namespace orvu::versions
