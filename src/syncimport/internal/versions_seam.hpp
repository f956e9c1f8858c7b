// What the import uses of the versions store and the trash: the trash watermark bracket that
// keeps bulk side deletions out of the trash, and the record snapshot taken before a knowledge
// index is folded into its twin.
//
// Thread safety: run under the caller's database guard.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/holder.hpp"

namespace orvu::syncimport::internal {

// The highest trash row id; the largest int64 (no watermark) when the read fails.
std::int64_t trash_watermark(const db::DbGuard& db);
// Forgets the trash rows written after the watermark; nothing for "no watermark".
void forget_trash_after(const db::DbGuard& db, std::int64_t watermark);
// A version of the record's current row with the reason given; every failure is ignored.
void snapshot_record_quietly(const db::DbGuard& db, std::string_view org_id, std::string_view table,
                             std::string_view record_id, std::string_view reason);

}  // namespace orvu::syncimport::internal
