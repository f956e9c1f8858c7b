// The trash's bookkeeping that other folders use: the watermark that keeps the side deletions of
// a bulk change out of the trash, and the purge of versions and trash older than 60 days.
//
// The watermark bracket: inside the change's transaction, before the deletions that must leave
// no trash, take w = trash_watermark(db); delete; then forget_trash_after(db, w) in the same
// transaction, its failure failing the change. Sound only while the guard is held throughout:
// with one connection, every trash row written after w was written by the bracketed work.
//
// Thread safety: run on the connection of the DbGuard the caller holds; no lock of their own.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/holder.hpp"

namespace orvu::versions {

// The mark that means "no watermark": nothing is forgotten after it.
inline constexpr std::int64_t NO_WATERMARK = std::numeric_limits<std::int64_t>::max();
// Versions and trash rows are kept this long.
inline constexpr std::int64_t KEEP_COPIES_MS = 5'184'000'000;  // 60 days

// The largest trash row id (0 for an empty trash); NO_WATERMARK when it cannot be read, so that
// a bulk change then leaves its side deletions in the trash rather than failing.
std::int64_t trash_watermark(const db::DbGuard& db);

// Deletes the trash rows written after the watermark; nothing for NO_WATERMARK.
void forget_trash_after(const db::DbGuard& db, std::int64_t watermark);

// Deletes the versions, trash rows and case-chat notes taken before now minus 60 days, in one
// transaction. Returns the ids of the manuals whose trash rows went and of which neither a row
// nor a trash row is left (ids compared without regard to case): their stored files may go now.
std::vector<std::string> purge_expired_copies(const db::DbGuard& db);

}  // namespace orvu::versions
