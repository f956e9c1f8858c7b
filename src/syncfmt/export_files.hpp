// The file stage of an export: the documents, figures, chat attachments and workspace files that
// the records stage queued go into the tree (large ones in parts), workspace files deleted here
// are taken out, and the workspace files' seen marks are queued. No database work.
//
// Also backfill_document_hashes, which fills the missing SHA-256 of a space's documents with the
// database free while the files are hashed.
//
// Thread safety: runs on the caller's thread without the database guard; the target belongs to
// the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/reports.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt {

// Stops at the first failure with AppError(Io); what was written stays and the report keeps the
// counts reached.
void export_space_files(SyncTarget& target, const ExportContext& ctx, ExportReport& report);

// Runs a piece of database work under the guard (a sync job's runner, or run_with_database).
using DatabaseRunner = std::function<void(const std::function<void(const db::DbGuard&)>&)>;
DatabaseRunner default_database_runner();

// The number of kb_documents rows that got their hash. Only database errors reach the caller.
std::uint64_t backfill_document_hashes(const DatabaseRunner& run, std::string_view space_id,
                                       const std::filesystem::path& app_data_dir);

}  // namespace orvu::syncfmt
