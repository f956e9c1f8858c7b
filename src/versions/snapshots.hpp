// The versions store's writers: copies of an item taken just before it changes, kept in the
// table `versions` on this computer only. The file copies are the database's own
// (db/file_versions.hpp), so that the workspace can keep them too.
//
// Thread safety: run on the caller's thread with the connection of the DbGuard the caller
// holds, so a snapshot's reads and its insert are never interleaved with other database work.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/file_versions.hpp"
#include "db/holder.hpp"

namespace orvu::versions {

using db::FILE_SNAPSHOT_INTERVAL_MS;
using db::REASON_AGENT;
using db::REASON_RESTORE;
using db::snapshot_file_version;
// A copy an import keeps of what it replaces or deletes.
inline constexpr std::string_view REASON_SYNC = "sync";
// Refusals of a record snapshot; {} is the table's name as given.
inline constexpr std::string_view NO_VERSIONS_TEXT = "{} has no versions";
inline constexpr std::string_view MALFORMED_RECORD_ID_TEXT = "Malformed record id";

// Keeps the current row of a synced record (table, record_id: its key values joined with "|")
// as a version, its content the row object as compact JSON with the members in byte order.
// Skipped (false) when the row does not exist or the newest copy holds the same text; records
// have no throttle. Fails with Other "{table} has no versions" for a table that does not sync,
// Other "Malformed record id" when the id has the wrong number of pieces, or AppError(Database).
bool snapshot_record_version(const db::DbGuard& connection, std::string_view org_id,
                             std::string_view table, std::string_view record_id,
                             std::string_view reason);

}  // namespace orvu::versions
