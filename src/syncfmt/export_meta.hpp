// The description stage, the last of an export: space.json, name.json and the member files of a
// team space, then manifest.json and README.md, then the finishing steps (removal of this
// machine's stale record files, the sync bookkeeping, the duration).
//
// Thread safety: runs on the caller's thread while the caller holds the database guard.
#pragma once

#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/reports.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {

// The completed report (work lists consumed), or the first error; files written before an error
// stay in place.
ExportReport export_space_meta(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                               ExportReport report);

}  // namespace orvu::syncfmt
