// The full import of a sync folder (or an unpacked bundle) into the database, in one
// transaction: moves, restores, the 21 synced tables in their order, tombstones, case chats, the
// team's name and members or the personal space's machine moves, then the foreign-key repair.
// Either all of it is committed or none of it.
//
// Thread safety: runs on the caller's thread while the caller holds the database guard; it takes
// no lock and starts no thread.
#pragma once

#include <string_view>

#include "db/holder.hpp"

namespace orvu::syncimport {

class Source;
struct ImportContext;
struct ImportReport;
struct ImportScope;

// The caller has run the preflight (which made the report) and the file copy. On success the
// report is closed (changed, duration_ms). On failure the transaction is rolled back and the
// AppError is thrown; the report must not be stored as a success.
void import_sync_folder(const db::DbGuard& db, const Source& source, const ImportContext& context,
                        std::string_view exporting_machine, ImportReport& report);

// Relaxes, re-points or drops rows whose references dangle (at most 8 passes), then fails with
// the rollback text when any violation is left.
void repair_foreign_keys(const db::DbGuard& db, std::string_view space_id, ImportReport& report);

}  // namespace orvu::syncimport
