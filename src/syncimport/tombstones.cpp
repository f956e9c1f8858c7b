// Restores and tombstones of a full import.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/record_apply.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/steps.hpp"
#include "syncimport/texts.hpp"
#include "versions/snapshots.hpp"

namespace orvu::syncimport {

namespace {

// For an AppError the warning gets its detail text; any other exception gives its what() text.
std::string parse_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->detail();
  return e.what();
}

// Wraps each id part as a ColumnValue, in key-column order, so held_by_other_space can look the
// row up by its key.
std::vector<syncfmt::ColumnValue> text_values(const std::vector<std::string>& parts) {
  return {parts.begin(), parts.end()};
}

}  // namespace

// Each readable restore file under "restored" drops a tombstone that is not newer than the restore
// and is then recorded in sync_restores. It returns the investigation ids whose tombstone was
// dropped. Only an unreadable file gives a warning; the other skips are silent.
std::vector<std::string> apply_restore_files(const db::DbGuard& db, const Source& source,
                                             const ImportScope& scope, ImportReport& report) {
  std::vector<std::string> restored_cases;
  for (const std::string& path : source.list("restored")) {
    if (!internal::is_json_path(path)) continue;
    const std::string bytes = source.read(path);
    syncfmt::RestoreFile file;
    try {
      file = syncfmt::read_restore_file(bytes);
    } catch (const std::exception& e) {
      add_warning(report, fmt::format(UNREADABLE_RESTORE, path, parse_error_text(e)));
      continue;
    }
    const syncfmt::SyncTable* table = syncfmt::synced_table_spec(file.table);
    if (table == nullptr) continue;
    const std::vector<std::string> parts = syncfmt::record_id_parts(file.id);
    if (parts.size() != table->key_columns.size()) continue;
    // A restore stamped in the future is ignored entirely, both for the tombstone and for
    // sync_restores.
    if (!is_past_time(file.restored_at)) continue;
    if (scope.is_team && table->chat) continue;
    if (held_by_other_space(scope, db, *table, text_values(parts))) continue;

    // A failing lookup counts as no tombstone: nothing is deleted, but the restore below is still
    // recorded.
    std::optional<std::string> deleted_at;
    try {
      deleted_at = db::query_text(
          db, "SELECT deleted_at FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
          file.table, file.id);
    } catch (const std::exception&) {
    }
    // Equal stamps favour the restore. For example, deleted at 10:00 and restored at 10:00 or
    // 10:05 removes the tombstone, while deleted at 10:10 keeps it.
    if (deleted_at && time_or_zero(*deleted_at) <= time_or_zero(file.restored_at)) {
      db::run(db, "DELETE FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
              file.table, file.id);
      report.restores_applied += 1;
      // Only investigations are reported back to the caller; other restored tables are only
      // counted.
      if (file.table == "investigations") restored_cases.push_back(file.id);
    }
    // The upsert replaces an existing row only when the incoming restored_at is strictly later by
    // julianday, so an older restore file arriving afterwards never overwrites a newer one.
    db::run(db,
            "INSERT INTO sync_restores (table_name, record_id, restored_at, machine_id, "
            "space_id) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(table_name, record_id) DO "
            "UPDATE SET restored_at = excluded.restored_at, machine_id = "
            "excluded.machine_id, space_id = excluded.space_id WHERE "
            "julianday(excluded.restored_at) > julianday(sync_restores.restored_at)",
            file.table, file.id, file.restored_at, file.machine, scope.space_id);
  }
  return restored_cases;
}

// Each readable tombstone either deletes the local row or is only stored when no row exists.
// Unreadable files, unknown tables and malformed ids become warnings. Records outside this space
// are counted, and records restored after the deletion are skipped silently. Both the stored and
// the applied paths end by writing sync_tombstones and clearing sync_seen.
void apply_tombstones(const db::DbGuard& db, const Source& source, const ImportScope& scope,
                      ImportReport& report) {
  for (const std::string& path : source.list("tombstones")) {
    if (!internal::is_json_path(path)) continue;
    const std::string bytes = source.read(path);
    syncfmt::Tombstone file;
    try {
      file = syncfmt::read_tombstone_file(bytes);
    } catch (const std::exception& e) {
      add_warning(report, fmt::format(UNREADABLE_TOMBSTONE, path, parse_error_text(e)));
      continue;
    }
    const syncfmt::SyncTable* table = syncfmt::synced_table_spec(file.table);
    if (table == nullptr) {
      add_warning(report, fmt::format(TOMBSTONE_UNKNOWN_TABLE, path));
      continue;
    }
    const std::vector<std::string> parts = syncfmt::record_id_parts(file.id);
    if (parts.size() != table->key_columns.size()) {
      add_warning(report, fmt::format(TOMBSTONE_MALFORMED_ID, path));
      continue;
    }
    if ((scope.is_team && table->chat) ||
        held_by_other_space(scope, db, *table, text_values(parts))) {
      report.left_out_of_space += 1;
      continue;
    }
    if (restored_after_delete(db, source, table->name, file.id, file.deleted_at)) continue;

    // key (column name to part) serves load_synced_record, and key_json holds the same parts in
    // key-column order as bind values for build_key_condition's DELETE. Both follow the order of
    // table->key_columns.
    nlohmann::json key = nlohmann::json::object();
    std::vector<nlohmann::json> key_json;
    for (size_t i = 0; i < parts.size(); ++i) {
      key[std::string(table->key_columns[i])] = parts[i];
      key_json.emplace_back(parts[i]);
    }
    std::optional<nlohmann::json> local = syncfmt::load_synced_record(db, *table, key);
    if (!local) {
      report.tombstones_stored += 1;
      // A later deletion here stays as it is: replaced by the file's earlier one, it would let an
      // older copy elsewhere outlive it and come back over a newer edit that it took.
      if (auto mine = local_deleted_at(db, file.table, file.id, scope.space_id);
          mine && time_or_zero(*mine) > time_or_zero(file.deleted_at))
        continue;
    } else {
      // Only tables with a ts_column can keep an edit: a row stamped at 10:05 survives a deletion
      // at 10:00, while equal stamps let the deletion through.
      const std::int64_t row_ms = time_or_zero(syncfmt::json_str_field(*local, table->ts_column));
      if (table->ts_column && row_ms > time_or_zero(file.deleted_at)) {
        report.edits_kept_over_delete += 1;  // the local edit wins
        continue;
      }
      // The trash keeps what a deletion takes from the tables it covers; a version keeps the rest.
      if (!table->keeps_trash)
        versions::snapshot_record_version(db, scope.space_id, table->name, file.id,
                                          versions::REASON_SYNC);
      // The version snapshot above is taken before this DELETE, while the row still exists.
      execute_with_json_params(
          db, fmt::format("DELETE FROM {} WHERE {}", table->name, build_key_condition(*table)),
          key_json);
      // Tags only the newest deleted_records entry for this record, and only if it has no machine
      // yet.
      if (file.machine)
        db::run(db,
                "UPDATE deleted_records SET machine_id = ?1 WHERE id = (SELECT max(id) FROM "
                "deleted_records WHERE table_name = ?2 AND record_id = ?3) AND machine_id "
                "IS NULL",
                *file.machine, file.table, file.id);
      report.tombstones_applied += 1;
    }
    // The file's deleted_at and machine are written with carried = 1, whether the row was deleted
    // or absent.
    db::run(db,
            "INSERT OR REPLACE INTO sync_tombstones (table_name, record_id, deleted_at, "
            "machine_id, carried, space_id) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
            file.table, file.id, file.deleted_at, file.machine, scope.space_id);
    db::run(db, "DELETE FROM sync_seen WHERE table_name = ?1 AND record_id = ?2", file.table,
            file.id);
  }
}

}  // namespace orvu::syncimport
