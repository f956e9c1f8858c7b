// The steps of the records stage that carry deletions, restores and moves (export_carried.cpp).
//
// Thread safety: as export_records: the caller holds the database guard.
#pragma once

#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/reports.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt::internal {

// Tombstones this space carries (before, by its seen marks, as a link of one of its cases, or
// because the folder still holds the record file); removes the record file when remove_stale.
void export_tombstones(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                       ExportReport& report);
void export_restores(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                     ExportReport& report);
void export_moves(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                  ExportReport& report);

}  // namespace orvu::syncfmt::internal
