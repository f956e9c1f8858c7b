/*
 * Decides how an incoming synced row fits this database before it is written: whether the space
 * and case a chat row points at exist here, whether the row belongs to the importing space, and
 * where a file it names now lives. Each function takes the database guard and one parsed JSON row.
 * case_refs_present and record_file_paths change the row in place, bind_chat_to_space writes to
 * chat_sessions, and the others only query. chat_refs_present reads the chat's session record from
 * the import source when that session is not stored locally yet.
 */
#include "syncimport/internal/admission.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/safe_names.hpp"
#include "db/statement.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/chat_refs.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/source.hpp"

namespace orvu::syncimport {

// Returns a tag for the first missing reference, with "space:<id>" checked before "case:<id>". It
// returns nothing when every reference is present or the row cannot be checked. A chat child row
// is judged by its session. A session already stored here needs no check. Otherwise the session's
// record file from the source is used, and a missing or unparseable one also gives nothing.
std::optional<std::string> chat_refs_present(const db::DbGuard& db, const TryReadFile& read,
                                             std::string_view table, const nlohmann::json& row) {
  using namespace internal;
  const syncfmt::SyncTable* synced = syncfmt::synced_table_spec(table);
  if (synced == nullptr) return std::nullopt;
  nlohmann::json session_row;
  const nlohmann::json* chat = nullptr;
  if (synced->chat_child) {
    auto session = str_field(row, "session_id");
    if (!session) return std::nullopt;
    if (query_int(db, "SELECT count(*) FROM chat_sessions WHERE id = ?1", *session).value_or(0) > 0)
      return std::nullopt;
    // The lambda gives read_own_file the id parsed from a record file's bytes.
    const auto own = syncfmt::read_own_file(
        read, syncfmt::RECORDS_DIR, "chat_sessions", *session,
        [](const std::string& b) { return syncfmt::read_record_file(b).id; });
    if (!own) return std::nullopt;
    // A session record that fails to parse counts as nothing to check, not as an error.
    try {
      session_row = syncfmt::read_record_file(own->bytes).row;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    chat = &session_row;
  } else if (synced->case_chat) {
    chat = &row;
  } else {
    return std::nullopt;
  }
  // A space counts as missing when no organizations row has its id. Without a space_id this check
  // is skipped.
  if (auto space = str_field(*chat, "space_id"))
    if (query_int(db, "SELECT count(*) FROM organizations WHERE id = ?1", *space).value_or(0) == 0)
      return "space:" + *space;
  // The two counts are added, so a case passes when it is stored or has an investigations
  // tombstone. A case deleted here is therefore not reported as missing.
  if (auto case_id = str_field(*chat, "space_case_id"))
    if (query_int(db,
                  "SELECT (SELECT count(*) FROM investigations WHERE id = ?1) + (SELECT count(*) "
                  "FROM sync_tombstones WHERE table_name = 'investigations' AND record_id = ?1)",
                  *case_id)
            .value_or(0) == 0)
      return "case:" + *case_id;
  return std::nullopt;
}

}  // namespace orvu::syncimport

namespace orvu::syncimport::internal {

std::optional<std::string> chat_refs_present(const db::DbGuard& db, const Source& source,
                                             std::string_view table, const nlohmann::json& row) {
  // Adapts the source's try_read to the TryReadFile callback.
  return syncimport::chat_refs_present(
      db, [&](std::string_view p) { return source.try_read(p); }, table, row);
}

// Maps the row's case reference onto local columns. A present space_case_id is always erased, and
// it becomes investigation_id only when it is a string naming a stored investigation. Without
// space_case_id, a row whose space_id is missing or null, while the stored record has one, loses
// space_id and investigation_id. The row then carries no values for them.
void case_refs_present(const db::DbGuard& db, const syncfmt::SyncTable& table,
                       nlohmann::json& row) {
  if (!row.is_object()) return;
  auto it = row.find("space_case_id");
  if (it == row.end()) {
    const nlohmann::json* space = member(row, "space_id");
    if (space != nullptr && !space->is_null()) return;
    auto local = syncfmt::load_synced_record(db, table, row);
    if (!local || !str_field(*local, "space_id")) return;
    row.erase("space_id");
    row.erase("investigation_id");
    return;
  }
  // Copied first, because the erase invalidates the iterator.
  nlohmann::json case_ref = *it;
  row.erase(it);
  if (!case_ref.is_string()) return;
  const std::string case_id = case_ref.get<std::string>();
  // An unknown case leaves investigation_id as the row had it.
  if (query_int(db, "SELECT count(*) FROM investigations WHERE id = ?1", case_id).value_or(0) > 0)
    row["investigation_id"] = case_id;
}

// A team row in this space's scope is taken. If the local table has org_id, that column alone
// decides. For either kind of scope, a row another space's scope takes is refused, and a non-team
// row that no other space takes is accepted. A team row without org_id is then tested by its
// foreign keys.
bool record_in_space(ImportScope& scope, const db::DbGuard& db, const syncfmt::SyncTable& table,
                     const nlohmann::json& row, const ColumnSet& local_columns) {
  if (scope.is_team) {
    if (syncfmt::row_in_scope(db, table, row, local_columns, scope.space_id)) return true;
    if (local_columns.count("org_id") != 0) return false;
  }
  for (const std::string& other : scope.other_spaces)
    if (syncfmt::row_in_scope(db, table, row, local_columns, other)) return false;
  if (!scope.is_team) return true;
  // A team row without org_id that no space's scope takes: it is this space's when a parent it
  // names has not arrived here (the closing foreign-key check decides its fate).
  for (const ForeignKey& key : scope_foreign_keys(scope, db, table.name)) {
    const nlohmann::json* value = member(row, key.from);
    if (value == nullptr || value->is_null()) continue;
    // A key that names no column means the parent's primary key, which every synced parent
    // keeps in "id".
    const std::string to = key.to.value_or("id");
    const ColumnSet parent_columns = [&] {
      ColumnSet out;
      db::Statement st(db, fmt::format("PRAGMA table_info({})", key.table));
      while (st.step()) out.insert(st.column_text(1));
      return out;
    }();
    if (parent_columns.count(to) == 0) continue;  // not one of ours: never named in SQL
    db::Statement st(db,
                     fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?1)", key.table, to));
    // The key's value is bound as a parameter, never formatted into the SQL.
    syncfmt::bind_sql_value(st, syncfmt::json_to_sql_value(*value), 1);
    st.step();
    // One named parent missing here is enough to claim the row.
    if (st.column_int(0) == 0) return true;
  }
  // Every named parent exists, or no key names one, so the row is not this space's.
  return false;
}

// True when sync_moves records this record as moved out of the given space.
bool was_moved_out(const db::DbGuard& db, std::string_view table, std::string_view record_id,
                   std::string_view space_id) {
  return query_bool(db,
                    "SELECT EXISTS(SELECT 1 FROM sync_moves WHERE table_name = ?1 AND record_id = "
                    "?2 AND from_space = ?3)",
                    table, record_id, space_id);
}

// Only a chat with no space yet is bound, so a session already in a space is left untouched. An
// investigation_id the session already has wins over the row's. A row without both id and space_id
// does nothing.
void bind_chat_to_space(const db::DbGuard& db, const nlohmann::json& row) {
  auto id = str_field(row, "id");
  auto space = str_field(row, "space_id");
  if (!id || !space) return;
  run(db,
      "UPDATE chat_sessions SET space_id = ?2, investigation_id = COALESCE(investigation_id, ?3) "
      "WHERE id = ?1 AND space_id IS NULL",
      *id, *space, str_field(row, "investigation_id"));
}

bool user_exists(const db::DbGuard& db, std::string_view user_id) {
  return query_bool(db, "SELECT EXISTS(SELECT 1 FROM users WHERE id = ?1)", user_id);
}

// Points a file-backed row at this machine's copy under app_data_dir. Each name from the row
// enters the path only if is_plain_name accepts it. For example, session "s1", id "a2" and
// filename "x.png" give <app data>/chat-attachments/s1/a2/x.png.
PathAdjustment record_file_paths(std::string_view table, nlohmann::json& row,
                                 const std::filesystem::path& app_data_dir) {
  const syncfmt::SyncTable* synced = syncfmt::synced_table_spec(table);
  if (!row.is_object() || synced == nullptr) return PathAdjustment::Unchanged;
  if (synced->attachment_file) {
    auto session = str_field(row, "session_id");
    auto id = str_field(row, "id");
    auto filename = str_field(row, "filename");
    if (session && id && filename && core::is_plain_name(*session) && core::is_plain_name(*id) &&
        core::is_plain_name(*filename)) {
      row["storage_path"] =
          (app_data_dir / "chat-attachments" / *session / *id / *filename).string();
      return PathAdjustment::Rewritten;
    }
    // With no usable names, a storage_path the row carried is dropped and reported as Unusable. A
    // row without one stays Unchanged.
    if (!row.contains("storage_path")) return PathAdjustment::Unchanged;
    row.erase("storage_path");
    return PathAdjustment::Unusable;
  }
  if (synced->document_file) {
    std::optional<std::string> name;
    // The name comes from the last part of file_path first, and only then from filename.
    if (auto path = str_field(row, "file_path")) {
      std::string last(syncfmt::path_file_name(*path));
      if (core::is_plain_name(last)) name = std::move(last);
    }
    if (!name)
      if (auto filename = str_field(row, "filename"); filename && core::is_plain_name(*filename))
        name = *filename;
    if (name) {
      row["file_path"] = (app_data_dir / "documents" / *name).string();
      return PathAdjustment::Rewritten;
    }
    if (!row.contains("file_path")) return PathAdjustment::Unchanged;
    row.erase("file_path");
    return PathAdjustment::Unusable;
  }
  return PathAdjustment::Unchanged;
}

}  // namespace orvu::syncimport::internal
