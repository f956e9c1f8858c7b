/*
 * Imports a sync folder into the database inside one transaction: move and restore files, each
 * synced table's records in table order, tombstones, the chats of restored cases, then the team's
 * members or the personal space's machine moves. Foreign keys are deferred while this runs, so a
 * record may arrive before the row it references. repair_foreign_keys then relaxes or drops the
 * rows whose references still dangle. A snapshot of tombstones and two watermarks taken just
 * before the repair let the import remove the tombstones, trash entries and deleted-chat rows the
 * repair produced. The counts are then turned into warnings and the transaction is committed.
 */
#include "syncimport/full_import.hpp"

#include <numeric>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/repaired_refs.hpp"
#include "syncimport/internal/versions_seam.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/steps.hpp"
#include "syncimport/table_apply.hpp"
#include "syncimport/texts.hpp"
#include "versions/trash.hpp"

namespace orvu::syncimport {

namespace {

using db::run;

// Deleting a row can orphan its children, and those only show up in the next pass's check.
// Whatever is still left after the last pass is caught by the final count in repair_foreign_keys,
// which throws.
constexpr int MAX_REPAIR_PASSES = 8;

struct ForeignKeyViolation {
  std::string table;
  std::int64_t rowid = 0;
  std::string parent;
  std::int64_t fkid = 0;
};

std::vector<ForeignKeyViolation> foreign_key_violations(const db::DbGuard& db) {
  std::vector<ForeignKeyViolation> out;
  db::Statement st(db, "PRAGMA foreign_key_check");
  while (st.step()) {
    using T = db::ColumnType;
    if (st.column_type(0) != T::Text || st.column_type(1) != T::Integer ||
        st.column_type(2) != T::Text || st.column_type(3) != T::Integer)
      continue;  // a row without rowid cannot be repaired; the final check sees it
    out.push_back({st.column_text(0), st.column_int(1), st.column_text(2), st.column_int(3)});
  }
  return out;
}

// foreign_key_list gives the key's id in column 0 and the child column in column 3. The first row
// with a matching id is returned, so a key spanning several columns yields only its first column.
std::optional<std::string> foreign_key_column(const db::DbGuard& db, std::string_view table,
                                              std::int64_t fkid) {
  db::Statement st(db, fmt::format("PRAGMA foreign_key_list({})", table));
  while (st.step()) {
    if (st.column_type(0) != db::ColumnType::Integer || st.column_is_null(3)) continue;
    if (st.column_int(0) == fkid) return st.column_text(3);
  }
  return std::nullopt;
}

bool column_is_nullable(const db::DbGuard& db, std::string_view table, std::string_view column) {
  db::Statement st(db, fmt::format("PRAGMA table_info({})", table));
  while (st.step())
    if (st.column_text(1) == column) return st.column_int(3) == 0;
  return true;
}

// Joins the key columns' text values with "|", so keys (a, b) holding "x" and "y" give "x|y". Any
// non-text key value, a missing row or any thrown error gives none. The caller then still deletes
// the row but leaves its bookkeeping rows alone.
std::optional<std::string> record_id_at_rowid(const db::DbGuard& db,
                                              const syncfmt::SyncTable& table, std::int64_t rowid) {
  try {
    std::string keys;
    for (std::string_view k : table.key_columns)
      keys += (keys.empty() ? "" : ", ") + std::string(k);
    db::Statement st(db, fmt::format("SELECT {} FROM {} WHERE rowid = ?1", keys, table.name));
    st.bind(1, rowid);
    if (!st.step()) return std::nullopt;
    std::string id;
    for (int i = 0; i < st.column_count(); ++i) {
      if (st.column_type(i) != db::ColumnType::Text) return std::nullopt;
      if (i > 0) id += "|";
      id += st.column_text(i);
    }
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Points the reference elsewhere instead of dropping the row, where that is allowed.
bool relax_reference(const db::DbGuard& db, std::string_view space_id, const ForeignKeyViolation& v,
                     ImportReport& report) {
  // A parent that is itself a synced table is never relaxed; the child row is dropped instead.
  // Otherwise the cases are tried in order: a nullable column is set to NULL, a users reference
  // goes to the resolved user, and an organizations reference goes to the space.
  if (syncfmt::synced_table_spec(v.parent) != nullptr) return false;
  auto column = foreign_key_column(db, v.table, v.fkid);
  if (!column) return false;
  if (column_is_nullable(db, v.table, *column)) {
    run(db, fmt::format("UPDATE {} SET {} = NULL WHERE rowid = ?1", v.table, *column), v.rowid);
  } else if (v.parent == "users") {
    auto user = internal::resolve_reference_user(db, space_id);
    // With no user to point at, false makes the caller delete the row.
    if (!user) return false;
    run(db, fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", v.table, *column), *user,
        v.rowid);
  } else if (v.parent == "organizations") {
    run(db, fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", v.table, *column), space_id,
        v.rowid);
  } else {
    return false;
  }
  report.references_relaxed += 1;
  return true;
}

void closing_warnings(ImportReport& report) {
  const auto plural = [](std::uint64_t n) { return n == 1 ? "" : "s"; };
  if (report.left_out_of_space > 0) {
    const std::uint64_t n = report.left_out_of_space;
    add_warning(report, fmt::format(LEFT_OUT_OF_SPACE, n, plural(n), n == 1 ? "was" : "were"));
  }
  if (!report.orphans_dropped.empty()) {
    std::uint64_t n = 0;
    std::string tables;
    for (const auto& [table, count] : report.orphans_dropped) {
      n += count;
      tables += (tables.empty() ? "" : ", ") + table;
      // The counts are unsigned, so std::min clamps at zero: 3 inserted and 5 dropped gives 0.
      if (auto entry = report.per_table.find(table); entry != report.per_table.end())
        entry->second.inserted -= std::min(entry->second.inserted, count);
    }
    add_warning(report, fmt::format(ORPHANS_DROPPED, n, plural(n), tables));
    report.inserted -= std::min(report.inserted, n);
  }
}

}  // namespace

void repair_foreign_keys(const db::DbGuard& db, std::string_view space_id, ImportReport& report) {
  for (int pass = 0; pass < MAX_REPAIR_PASSES; ++pass) {
    const std::vector<ForeignKeyViolation> violations = foreign_key_violations(db);
    if (violations.empty()) break;
    for (const ForeignKeyViolation& v : violations) {
      const syncfmt::SyncTable* table = syncfmt::synced_table_spec(v.table);
      // A violation in a table that does not sync cannot be repaired here and aborts the whole
      // import.
      if (table == nullptr) throw AppError::other(fmt::format(ROLLED_BACK_TABLE, v.table));
      if (relax_reference(db, space_id, v, report)) continue;
      // The record id is read before the delete, because afterwards the row no longer exists.
      auto id = record_id_at_rowid(db, *table, v.rowid);
      // A row that violates two keys is listed twice in one pass. The second delete affects 0
      // rows, so the row is counted once.
      if (run(db, fmt::format("DELETE FROM {} WHERE rowid = ?1", v.table), v.rowid) == 0) continue;
      if (id) {
        // No tombstone or seen entry of the dropped record stays behind.
        run(db, "DELETE FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2", v.table,
            *id);
        run(db, "DELETE FROM sync_seen WHERE table_name = ?1 AND record_id = ?2", v.table, *id);
      }
      report.orphans_dropped[v.table] += 1;
    }
  }
  // Also counts the violations that foreign_key_violations skipped for their column types.
  if (db::query_int(db, "SELECT count(*) FROM pragma_foreign_key_check").value_or(0) > 0)
    throw AppError::other(std::string(ROLLED_BACK_SOME));
}

void import_sync_folder(const db::DbGuard& db, const Source& source, const ImportContext& context,
                        std::string_view exporting_machine, ImportReport& report) {
  // Nothing is committed until tx.commit below. Any exception before then leaves the import
  // uncommitted.
  db::Transaction tx(db);
  // With deferral, references are enforced at commit only, after the repair has run.
  db::execute_plain(db, "PRAGMA defer_foreign_keys = ON");
  ImportScope scope = build_import_scope(db, context.space_id);

  // Move files apply only to a personal space.
  if (!scope.is_team) apply_move_files(db, source, context.space_id, report);
  std::vector<std::string> restored_cases;
  // The restored case ids are kept until after the records and tombstones are applied, and only
  // then are their chats restored.
  if (syncfmt::sync_restores_exists(db))
    restored_cases = apply_restore_files(db, source, scope, report);
  for (size_t i = 0; i < syncfmt::SYNC_TABLES.size(); ++i) {
    const syncfmt::SyncTable& table = syncfmt::SYNC_TABLES[i];
    // Progress is reported as step i of the synced table count.
    context.report(fmt::format(PHASE_RECORDS, table.name), i, syncfmt::SYNC_TABLES.size());
    apply_table_records(db, source, context, table, exporting_machine, scope, report);
  }
  apply_tombstones(db, source, scope, report);
  for (const std::string& case_id : restored_cases) syncfmt::restore_case_chats(db, case_id);
  if (scope.is_team)
    apply_members(db, source, context.space_id, report);
  else
    report.moved_here += apply_moves(db, context);

  // The repair's own deletions must leave no tombstone, trash row or case-chat note behind.
  db::run_sql_batch(db,
                    "CREATE TEMP TABLE IF NOT EXISTS deletions_before (table_name TEXT NOT NULL, "
                    "record_id TEXT NOT NULL, deleted_at TEXT NOT NULL); CREATE INDEX IF NOT "
                    "EXISTS temp.deletions_before_key ON deletions_before (table_name, record_id, "
                    "deleted_at); DELETE FROM temp.deletions_before; INSERT INTO "
                    "temp.deletions_before SELECT table_name, record_id, deleted_at FROM "
                    "sync_tombstones;");
  // Trash entries and deleted_case_chats rows above these marks come from the repair, and are
  // removed after it.
  const std::int64_t trash_mark = versions::trash_watermark(db);
  const std::int64_t chats_mark =
      db::query_int(db, "SELECT coalesce(max(rowid), 0) FROM deleted_case_chats").value_or(0);
  repair_foreign_keys(db, context.space_id, report);
  // Removes every tombstone that matches no snapshot row on table, record id and deletion time,
  // i.e. each one that appeared during the repair.
  run(db,
      "DELETE FROM sync_tombstones WHERE NOT EXISTS (SELECT 1 FROM temp.deletions_before b WHERE "
      "b.table_name = sync_tombstones.table_name AND b.record_id = sync_tombstones.record_id AND "
      "b.deleted_at = sync_tombstones.deleted_at)");
  run(db, "DELETE FROM temp.deletions_before");
  versions::forget_trash_after(db, trash_mark);
  run(db, "DELETE FROM deleted_case_chats WHERE rowid > ?1", chats_mark);

  closing_warnings(report);
  try {
    // A commit failure is rethrown with the rollback text and the underlying detail.
    tx.commit();
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(ROLLED_BACK_COMMIT, e.detail()));
  }
  // The report is closed only once the commit has succeeded.
  close_report(report);
}

}  // namespace orvu::syncimport
