// Admission checks and adjustments of an incoming record, before it is matched and decided on:
// whether it may be applied here at all, and the columns that only make sense on the computer
// that wrote them.
//
// Thread safety: run under the caller's database guard, inside the import's transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {
class Source;
struct ImportScope;
}  // namespace orvu::syncimport

namespace orvu::syncimport::internal {

using ColumnSet = std::set<std::string, std::less<>>;

// "space:<id>" or "case:<id>" when a chat (or a chat's message, attachment or summary, through
// its session) belongs to a space or case this computer does not have yet.
std::optional<std::string> chat_refs_present(const db::DbGuard& db, const Source& source,
                                             std::string_view table, const nlohmann::json& row);

// chat_sessions: drops the file-only "space_case_id", binding the chat to that case when it is
// here, and keeps a local chat's space and case binding when the incoming one names none.
void case_refs_present(const db::DbGuard& db, const syncfmt::SyncTable& table, nlohmann::json& row);

// Whether the row belongs to the imported space and to no other space of this computer.
bool record_in_space(ImportScope& scope, const db::DbGuard& db, const syncfmt::SyncTable& table,
                     const nlohmann::json& row, const ColumnSet& local_columns);

bool was_moved_out(const db::DbGuard& db, std::string_view table, std::string_view record_id,
                   std::string_view space_id);

// A local chat in no space is bound to the incoming chat's space (and case, unless it has one).
void bind_chat_to_space(const db::DbGuard& db, const nlohmann::json& row);

bool user_exists(const db::DbGuard& db, std::string_view user_id);

enum class PathAdjustment { Unchanged, Rewritten, Unusable };
// Rebuilds a document's or attachment's stored file path below this computer's application data
// folder. Unusable: the row named a path but no plain file name can be derived from it; the
// column has been removed from the row, since another computer's path could name any file here.
PathAdjustment record_file_paths(std::string_view table, nlohmann::json& row,
                                 const std::filesystem::path& app_data_dir);

}  // namespace orvu::syncimport::internal
