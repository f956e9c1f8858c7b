// Reading a sync folder before anything is written: the manifest and space file with their
// checks (the preflight, which creates the ImportReport), the copy of the folder's documents,
// figures and chat attachments into the application data folder, and the test whether a case or
// space that waiting records need has arrived.
//
// Thread safety: stateless functions; check_import_source and copy_sync_files need no database,
// waiting_targets_present runs under the caller's database guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "db/holder.hpp"
#include "syncfmt/description_files.hpp"
#include "syncimport/report.hpp"

namespace orvu::syncimport {

class Source;
struct ImportContext;

// The manifest, or Other "Not an Orvu bundle: ..." (missing, or unreadable with the fault).
syncfmt::Manifest read_manifest(const Source& source);
// None without a space file; Other for an unreadable one or one of a newer format.
std::optional<syncfmt::SpaceFile> read_space_file(const Source& source);

// The numbers of a version text: each piece's leading digits (0 when none or too large).
std::vector<std::uint64_t> parse_version(std::string_view version);

// Refuses a source of a newer format or of another space; answers the manifest and a new report
// with the first warnings (same machine, newer version). Writes nothing.
std::pair<syncfmt::Manifest, ImportReport> check_import_source(const Source& source,
                                                               const ImportContext& context);

// Every check that can refuse the import, run before anything is written (files, workspace,
// records, seen marks): each logical file of files/ and workspace/ is whole, nothing but folders
// stands on the way to where a document, figure or attachment goes, and every record, tombstone,
// restore, move and member file the import reads can be opened. Throws the error the later step
// would have thrown; writes nothing.
void check_source_before_writing(const Source& source, const ImportContext& context);

// The error of a step that failed after earlier steps wrote files, with what they applied.
AppError with_applied_steps(const AppError& error, const ImportReport& report);

// Copies files/documents, files/figures and files/attachments into documents, figures and
// chat-attachments of the application data folder; never overwrites a file that is there.
// Unsafe paths are warnings; a failure to list or copy is AppError(Io).
void copy_sync_files(const Source& source, const ImportContext& context, ImportReport& report);

// The "waiting" marker's text: true when any case or space it names has arrived (or the text is
// not what the import writes).
bool waiting_targets_present(std::string_view text, const db::DbGuard& db);

}  // namespace orvu::syncimport
