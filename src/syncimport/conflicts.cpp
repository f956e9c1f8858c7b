/*
 * Lists and settles the rows of sync_conflicts. list_conflicts reads a space's newest open rows
 * and reports each side's title and timestamp from the stored JSON copies. conflict_space finds
 * the space whose guard a decision needs. resolve_conflict either just closes the row ("keep") or
 * writes the other side's copy back over the record, whole or on the disputed fields only, and
 * closes the row in the same transaction. Each public function opens the database itself through
 * run_with_database.
 */
#include "syncimport/conflicts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/internal/admission.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/texts.hpp"
#include "syncimport/vocabulary.hpp"

namespace orvu::syncimport {

namespace {

// Rows whose space_id is NULL are listed only when ?1 is not a team space, so they never show up
// under a team. Newest first, at most ?2 rows.
constexpr std::string_view LIST_SQL =
    "SELECT id, table_name, record_id, kept, remote_machine, created_at, local_json, remote_json "
    "FROM sync_conflicts WHERE resolved_at IS NULL AND (space_id = ?1 OR (space_id IS NULL AND "
    "NOT EXISTS (SELECT 1 FROM organizations WHERE id = ?1 AND kind = 'team'))) ORDER BY "
    "created_at DESC LIMIT ?2";
constexpr std::string_view CLOSE_SQL = "UPDATE sync_conflicts SET resolved_at = ?2 WHERE id = ?1";

// A missing, unreadable or non-object copy becomes an empty object, so the title and time lookups
// below work on any stored row.
nlohmann::json object_or_empty(std::string_view text) {
  auto v = parse_json_text(text);
  return v && v->is_object() ? std::move(*v) : nlohmann::json::object();
}

// A table not in the synced table list, or a row without a text value in its timestamp column,
// gives null.
nlohmann::ordered_json ts_or_null(const syncfmt::SyncTable* table, const nlohmann::json& row) {
  if (table == nullptr) return nullptr;
  auto ts = syncfmt::json_str_field(row, table->ts_column);
  return ts ? nlohmann::ordered_json(*ts) : nlohmann::ordered_json(nullptr);
}

struct StoredConflict {
  std::string table_name, kept;
  std::string local_json, remote_json;
  std::optional<std::string> fields_json;
};

// Marks the conflict settled at the current time; it does not check that any row matched the id.
void close_conflict(const db::DbGuard& db, std::string_view id) {
  db::Statement st(db, CLOSE_SQL);
  st.bind_all(id, core::now_iso());
  st.run();
}

// The field names of fields_json; empty when it is NULL, not a list of texts, or empty.
std::vector<std::string> disputed_fields(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = parse_json_text(*text);
  if (!v || !v->is_array()) return out;
  for (const nlohmann::json& name : *v) {
    // One non-text entry discards the whole list, so the restore falls back to writing the whole
    // copy.
    if (!name.is_string()) return {};
    out.push_back(name.get<std::string>());
  }
  return out;
}

}  // namespace

nlohmann::ordered_json list_conflicts(std::string_view space_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, LIST_SQL);
    st.bind_all(space_id, static_cast<std::int64_t>(CONFLICT_LIST_LIMIT));
    while (st.step()) {
      const std::string table_name = st.column_text(1);
      const nlohmann::json local = object_or_empty(st.column_text(6));
      const nlohmann::json remote = object_or_empty(st.column_text(7));
      const syncfmt::SyncTable* table = syncfmt::synced_table_spec(table_name);
      const auto machine = st.column_optional_text(4);
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      row["id"] = st.column_text(0);
      row["table_name"] = table_name;
      row["record_id"] = st.column_text(2);
      row["kept"] = st.column_text(3);
      row["remote_machine"] = machine ? nlohmann::ordered_json(*machine) : nullptr;
      row["created_at"] = st.column_text(5);
      row["local_title"] = record_title(local);
      row["remote_title"] = record_title(remote);
      row["local_ts"] = ts_or_null(table, local);
      row["remote_ts"] = ts_or_null(table, remote);
      out.push_back(std::move(row));
    }
  });
  return out;
}

std::optional<std::string> conflict_space(std::string_view conflict_id) {
  try {
    return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
      db::Statement st(db, "SELECT space_id FROM sync_conflicts WHERE id = ?1");
      st.bind_all(conflict_id);
      // A missing row and any database failure both end as DECISION_NOT_OPEN, because the catch
      // below turns every exception, this one included, into that text.
      if (!st.step()) throw AppError::other(std::string(DECISION_NOT_OPEN));
      return st.column_optional_text(0);
    });
  } catch (const std::exception&) {
    throw AppError::other(std::string(DECISION_NOT_OPEN));
  }
}

void resolve_conflict(std::string_view conflict_id, std::string_view action,
                      const std::filesystem::path& app_data_dir) {
  db::run_with_database([&](const db::DbGuard& db) {
    std::optional<StoredConflict> stored;
    // A failure to read the row is swallowed and treated like a missing row, ending in NotFound.
    try {
      db::Statement st(db,
                       "SELECT table_name, kept, local_json, remote_json, fields_json FROM "
                       "sync_conflicts WHERE id = ?1");
      st.bind_all(conflict_id);
      if (st.step())
        stored = StoredConflict{st.column_text(0), st.column_text(1), st.column_text(2),
                                st.column_text(3), st.column_optional_text(4)};
    } catch (const std::exception&) {
    }
    if (!stored) throw AppError::not_found(std::string(CONFLICT_NOT_FOUND));

    // "keep" closes the conflict without touching the record, so the version the sync chose stays.
    if (action == "keep") {
      close_conflict(db, conflict_id);
      return;
    }
    const syncfmt::SyncTable* table = syncfmt::synced_table_spec(stored->table_name);
    if (table == nullptr) throw AppError::other(std::string(UNKNOWN_TABLE));
    nlohmann::json copy =
        parse_strict_bounded(stored->kept == "remote" ? stored->local_json : stored->remote_json);
    if (!copy.is_object()) throw AppError::json("invalid type: expected a map");
    internal::record_file_paths(table->name, copy, app_data_dir);

    nlohmann::json row;
    const std::vector<std::string> fields = disputed_fields(stored->fields_json);
    // With no disputed fields the whole restored copy becomes the row.
    if (fields.empty()) {
      row = std::move(copy);
    } else {
      // A field restore starts from the record as it is now, found by the copy's key, so edits to
      // the undisputed columns since the conflict are kept.
      std::optional<nlohmann::json> current = syncfmt::load_synced_record(db, *table, copy);
      if (!current) {
        // Closing and refusing are one decision: the conflict is settled even though nothing
        // could be written back.
        db::Transaction tx(db);
        close_conflict(db, conflict_id);
        tx.commit();
        throw AppError::not_found(std::string(DELETED_SINCE_CONFLICT));
      }
      row = std::move(*current);
      for (const std::string& field : fields) {
        // A disputed field absent from the copy is erased from the row rather than set to null.
        if (const nlohmann::json* v = member(copy, field))
          row[field] = *v;
        else
          row.erase(field);
      }
    }
    // The restored record gets the current time as its timestamp.
    if (table->ts_column) row[std::string(*table->ts_column)] = core::now_iso();

    std::vector<std::string> columns;
    const std::vector<std::string> present = db::table_columns(db, table->name);
    // Only keys the live table has are written, in nlohmann::json's sorted key order; any other
    // key in the copy is dropped.
    for (auto it = row.begin(); it != row.end(); ++it)  // nlohmann::json keeps keys sorted
      if (std::find(present.begin(), present.end(), it.key()) != present.end())
        columns.push_back(it.key());
    // Writing the record and closing the conflict commit together, so a failed write leaves the
    // conflict open.
    db::Transaction tx(db);
    syncfmt::upsert_record(db, *table, row, columns);
    close_conflict(db, conflict_id);
    tx.commit();
  });
}

}  // namespace orvu::syncimport
