// Applying one synced table's record files: each record is read, screened (admission checks),
// matched to its local row (by id or natural key) and handed to the record decision.
//
// Thread safety: run under the caller's database guard, inside the import's transaction.
#pragma once

#include <string_view>

#include "db/holder.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {

class Source;
struct ImportContext;
struct ImportReport;
struct ImportScope;

// Counts into the report; unreadable or misplaced records are warnings. Reading and database
// errors are thrown.
void apply_table_records(const db::DbGuard& db, const Source& source, const ImportContext& context,
                         const syncfmt::SyncTable& table, std::string_view exporting_machine,
                         ImportScope& scope, ImportReport& report);

}  // namespace orvu::syncimport
