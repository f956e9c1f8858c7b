// The records stage of an export: prunes empty document subsystems, then writes the record,
// tombstone, restore, move and machine files of a space, leaving unchanged records untouched,
// and fills the work lists of the report for the later stages.
//
// Thread safety: runs on the caller's thread while the caller holds the database guard (and the
// sync lock); the target is not shared during the export.
#pragma once

#include <filesystem>
#include <optional>

#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/reports.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {

// A new report with the records stage's fields filled, or the first error (Database, Io, Json).
ExportReport export_records(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx);

// Where a document's file is on this computer: its file_path, else documents/<last segment of
// it>, else documents/<filename>, the first that is a regular file inside the application data
// folder (links resolved). Anything else is no file, so a record from elsewhere can never make an
// export copy a file of this computer that is not Orvu's.
std::optional<std::filesystem::path> find_document_file(const std::filesystem::path& app_data_dir,
                                                        const nlohmann::json& row);

// The sync comparison of two JSON values: same kind (booleans, non-negative integers, negative
// integers, floats, strings, arrays, objects) and equal value.
bool sync_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace orvu::syncfmt
