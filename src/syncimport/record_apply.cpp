#include "syncimport/record_apply.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/field_merge.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "versions/snapshots.hpp"

namespace orvu::syncimport {

namespace {

// Equal in every column but the timestamp.
bool same_but_time(const syncfmt::SyncTable& table, const nlohmann::json& a,
                   const nlohmann::json& b) {
  nlohmann::json x = a, y = b;
  if (table.ts_column) {
    x.erase(std::string(*table.ts_column));
    y.erase(std::string(*table.ts_column));
  }
  return json_equal(x, y);
}

std::vector<std::string> row_columns(const nlohmann::json& row,
                                     const std::vector<std::string>& local_columns) {
  std::vector<std::string> out;
  for (auto it = row.begin(); it != row.end(); ++it)
    if (std::binary_search(local_columns.begin(), local_columns.end(), it.key()))
      out.push_back(it.key());
  return out;
}

}  // namespace

std::optional<std::string> seen_ts(const db::DbGuard& db, std::string_view table,
                                   std::string_view record_id) {
  return db::query_text_or_none(
      db, "SELECT ts FROM sync_seen WHERE table_name = ?1 AND record_id = ?2", table, record_id);
}

void store_seen_ts(const db::DbGuard& db, std::string_view space_id, std::string_view table,
                   std::string_view record_id, std::string_view ts) {
  db::run(db,
          "INSERT INTO sync_seen (table_name, record_id, ts, space_id) VALUES (?1, ?2, ?3, "
          "?4) ON CONFLICT(table_name, record_id) DO UPDATE SET ts = excluded.ts, space_id "
          "= excluded.space_id",
          table, record_id, ts, space_id);
}

std::optional<std::string> local_deleted_at(const db::DbGuard& db, std::string_view table,
                                            std::string_view record_id, std::string_view space_id) {
  return db::query_text_or_none(db,
                                "SELECT deleted_at FROM sync_tombstones WHERE table_name = "
                                "?1 AND record_id = ?2 AND (space_id IS NULL OR space_id = "
                                "?3)",
                                table, record_id, space_id);
}

bool restored_after_delete(const db::DbGuard& db, const Source& source, std::string_view table,
                           std::string_view record_id, std::string_view deleted_at) {
  const std::int64_t deleted = time_or_zero(deleted_at);
  auto restored =
      db::query_text_or_none(db,
                             "SELECT restored_at FROM sync_restores WHERE table_name = ?1 "
                             "AND record_id = ?2",
                             table, record_id);
  if (restored && time_or_zero(*restored) >= deleted) return true;
  const auto own = syncfmt::read_own_file(
      [&](std::string_view p) { return source.try_read(p); }, syncfmt::RESTORED_DIR, table,
      record_id, [](const std::string& b) { return syncfmt::read_restore_file(b).id; });
  if (!own) return false;
  try {
    syncfmt::RestoreFile file = syncfmt::read_restore_file(own->bytes);
    auto at = core::parse_time_ms(file.restored_at);
    return at && *at <= core::now_ms() && *at >= deleted;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<nlohmann::json> read_base_record(const ImportContext& context, std::string_view table,
                                               std::string_view record_id) {
  if (!context.base_source) return std::nullopt;
  // Another record's id can make the same safe name: only the file of this id is its base.
  for (const std::string& path :
       {syncfmt::record_path(table, record_id), syncfmt::distinct_record_path(table, record_id)}) {
    try {
      auto bytes = context.base_source(path);
      if (!bytes) continue;
      syncfmt::Record record = syncfmt::read_record_file(*bytes);
      if (record.id == record_id) return std::move(record.row);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string build_key_condition(const syncfmt::SyncTable& table) {
  std::string out;
  for (std::string_view column : table.key_columns) {
    if (!out.empty()) out += " AND ";
    out += std::string(column) + " = ?";
  }
  return out;
}

std::uint64_t execute_with_json_params(const db::DbGuard& db, std::string_view sql,
                                       const std::vector<nlohmann::json>& values) {
  db::Statement st(db, sql);
  int index = 0;
  for (const auto& v : values) syncfmt::bind_sql_value(st, syncfmt::json_to_sql_value(v), ++index);
  if (st.parameter_count() != index)
    throw AppError::database(SqliteError{25, 25, "Wrong number of parameters passed to query."});
  return st.run();
}

void insert_sync_conflict(const db::DbGuard& db, std::string_view space_id, std::string_view table,
                          std::string_view record_id, std::string_view kept,
                          const nlohmann::json& local, const nlohmann::json& remote,
                          std::string_view remote_machine, const std::vector<std::string>* fields) {
  std::optional<std::string> fields_json;
  if (fields != nullptr) fields_json = compact_text(nlohmann::json(*fields));
  const std::string local_text = compact_text(local), remote_text = compact_text(remote);
  // The same open conflict again (the same bundle imported twice) is kept once.
  if (db::query_int(db,
                    "SELECT count(*) FROM sync_conflicts WHERE table_name = ?1 AND "
                    "record_id = ?2 AND kept = ?3 AND local_json = ?4 AND remote_json = ?5 "
                    "AND resolved_at IS NULL",
                    table, record_id, kept, local_text, remote_text)
          .value_or(0) > 0)
    return;
  db::run(db,
          "INSERT INTO sync_conflicts (id, table_name, record_id, kept, local_json, "
          "remote_json, remote_machine, created_at, space_id, fields_json) VALUES (?1, ?2, "
          "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          core::new_uuid_v4(), table, record_id, kept, local_text, remote_text, remote_machine,
          core::now_iso(), space_id, fields_json);
}

void apply_record_decision(const db::DbGuard& db, const ImportContext& context,
                           std::string_view exporting_machine, const RecordInput& in,
                           RecordDecision decision, TableCounts& counts, ImportReport& report) {
  const syncfmt::SyncTable& table = *in.table;
  const std::string& space = context.space_id;
  // A mark that already says this is not written again.
  auto mark_seen = [&](const std::optional<std::string>& ts) {
    if (!ts || (in.seen_ts == ts && in.seen_space == space)) return;
    store_seen_ts(db, space, table.name, in.record_id, *ts);
  };
  auto seen_theirs = [&] { mark_seen(in.incoming_ts); };
  // Keeping the local version: a git sync sends it on at once, so the repository holds it next.
  // A bundle import sends nothing back; the version both computers know stays the incoming one,
  // or a later, newer bundle from a computer that never saw the local edit would replace it as
  // if it had been shared.
  auto seen_yours = [&] { mark_seen(context.repository ? in.local_ts : in.incoming_ts); };
  auto write_incoming = [&] { syncfmt::upsert_record(db, table, *in.incoming, *in.columns); };
  // A repository's history holds what a git sync replaces. A bundle may come from a computer that
  // never saw the local version, which would then be nowhere: it stays as a version.
  auto keep_replaced = [&] {
    if (!context.repository && in.local != nullptr)
      versions::snapshot_record_version(db, space, table.name, in.record_id, versions::REASON_SYNC);
  };

  switch (decision.outcome) {
    case RecordOutcome::Insert:
      write_incoming();
      counts.inserted += 1;
      seen_theirs();
      return;
    case RecordOutcome::Unchanged:
      counts.unchanged += 1;
      // This computer's own bundle tells nothing of what any other computer has.
      if (context.repository || report.bundle.machine_id != context.machine.id) seen_theirs();
      return;
    case RecordOutcome::TakeTheirs:
      if (!decision.conflict_copy) {
        keep_replaced();
        write_incoming();
        counts.updated += 1;
        seen_theirs();
        return;
      }
      break;
    case RecordOutcome::KeepYours:
      if (!decision.conflict_copy) {
        counts.kept_local += 1;
        seen_yours();
        return;
      }
      break;
  }

  // Changed on both computers.
  const bool theirs_wins = decision.outcome == RecordOutcome::TakeTheirs;
  const nlohmann::json local = in.local != nullptr ? *in.local : nlohmann::json::object();
  std::optional<nlohmann::json> base = read_base_record(context, table.name, in.record_id);
  // A version older than the base was not made from it (a computer sent back a copy it kept
  // from before): merged field by field, its stale fields would replace newer ones here.
  if (base && table.ts_column &&
      time_or_zero(in.incoming_ts) < time_or_zero(str_field(*base, *table.ts_column)))
    base.reset();
  if (!base && table.name == "investigations") base = nlohmann::json::object();
  if (base) {
    FieldMergeResult merge = merge_changed_record(table, *base, local, *in.incoming, theirs_wins);
    if (!merge.fields.empty()) {
      insert_sync_conflict(db, space, table.name, in.record_id, theirs_wins ? "remote" : "local",
                           local, *in.incoming, exporting_machine, &merge.fields);
      report.conflicts += 1;
    } else {
      report.merged += 1;
    }
    const bool wins_here = merge.fields.empty() || theirs_wins;
    if (wins_here)
      counts.updated += 1;
    else
      counts.kept_local += 1;
    // A merge that changes nothing here (an older bundle again) writes nothing, so that its
    // time beats no other computer's edit.
    if (same_but_time(table, merge.merged_row, local)) {
      seen_yours();
      return;
    }
    const std::string now = core::now_iso();
    if (table.ts_column) merge.merged_row[std::string(*table.ts_column)] = now;
    if (merge.fields.empty()) keep_replaced();
    // The merged row may hold local-only columns; write only those the table has.
    std::vector<std::string> local_columns = *in.columns;
    for (auto it = local.begin(); it != local.end(); ++it) local_columns.push_back(it.key());
    std::sort(local_columns.begin(), local_columns.end());
    local_columns.erase(std::unique(local_columns.begin(), local_columns.end()),
                        local_columns.end());
    syncfmt::upsert_record(db, table, merge.merged_row,
                           row_columns(merge.merged_row, local_columns));
    // In a git sync the merged row goes to the repository next. A bundle's other computer has
    // only its own version: a later edit there must meet this merge as a change here.
    if (context.repository)
      store_seen_ts(db, space, table.name, in.record_id, now);
    else
      seen_theirs();
    return;
  }
  insert_sync_conflict(db, space, table.name, in.record_id, theirs_wins ? "remote" : "local", local,
                       *in.incoming, exporting_machine, nullptr);
  report.conflicts += 1;
  if (theirs_wins) {
    write_incoming();
    counts.updated += 1;
    seen_theirs();
  } else {
    counts.kept_local += 1;
    seen_yours();
  }
}

}  // namespace orvu::syncimport
