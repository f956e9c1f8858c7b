#include <fmt/format.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/internal/export_steps.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt::internal {

namespace {

// A row of the space, or of no space when the space is the personal one; {0} is the alias.
std::string space_condition(std::string_view alias) {
  return fmt::format(
      "({0}.space_id = ?1 OR ({0}.space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations "
      "o_ WHERE o_.id = ?1 AND o_.kind = 'team')))",
      alias);
}

std::string required_text(const db::Statement& st, int i) {
  if (st.column_is_null(i))
    throw AppError::database(
        SqliteError{20, 20, fmt::format(texts::NULL_COLUMN, i, st.column_name(i))});
  return st.column_text(i);
}

// A row written here again after its deletion (same key, a later timestamp) outlives the
// deletion, as an import decides it; carrying the tombstone would take the row from every other
// computer while it stays live here.
bool edited_after_deletion(const db::DbGuard& db, const SyncTable& table, std::string_view id,
                           std::string_view deleted_at) {
  if (!table.ts_column) return false;
  const auto key = record_key_of_id(table.key_columns, id);
  if (!key) return false;
  const auto local = load_synced_record(db, table, *key);
  if (!local) return false;
  const auto ts = json_str_field(*local, table.ts_column);
  return ts && core::parse_time_ms(*ts).value_or(0) > core::parse_time_ms(deleted_at).value_or(0);
}

}  // namespace

// A case link's deletion travels with its case's: the link has no timestamp and so no seen mark,
// and a restore of the case carries its links back only when their deletions were carried.
void export_tombstones(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                       ExportReport& report) {
  const std::string sql = fmt::format(
      "SELECT t.table_name, t.record_id, t.deleted_at, t.machine_id, ((t.carried = 1 AND {}) OR "
      "EXISTS (SELECT 1 FROM sync_seen s WHERE s.table_name = t.table_name AND s.record_id = "
      "t.record_id AND {}) OR (t.table_name = 'investigation_links' AND (EXISTS (SELECT 1 FROM "
      "investigations i WHERE i.org_id = ?1 AND substr(t.record_id, 1, length(i.id) + 1) = i.id "
      "|| '|') OR EXISTS (SELECT 1 FROM sync_tombstones c WHERE c.table_name = 'investigations' "
      "AND substr(t.record_id, 1, length(c.record_id) + 1) = c.record_id || '|' AND ((c.carried = "
      "1 AND {}) OR EXISTS (SELECT 1 FROM sync_seen v WHERE v.table_name = 'investigations' AND "
      "v.record_id = c.record_id AND {})))))) FROM sync_tombstones t WHERE t.space_id IS NULL OR "
      "t.space_id = ?1 ORDER BY t.table_name, t.record_id",
      space_condition("t"), space_condition("s"), space_condition("c"), space_condition("v"));
  db::Statement st(db, sql);
  st.bind(1, ctx.space_id);
  std::optional<FolderTarget> root;
  if (ctx.root) root.emplace(*ctx.root);
  while (st.step()) {
    std::string table = required_text(st, 0);
    std::string id = required_text(st, 1);
    std::string deleted_at = required_text(st, 2);
    auto machine = st.column_optional_text(3);
    const bool carried_here = st.column_int(4) != 0;
    const SyncTable* synced = synced_table_spec(table);
    if (synced == nullptr) continue;
    if (edited_after_deletion(db, *synced, id, deleted_at)) continue;
    const std::string record = record_path(table, id);
    if (!carried_here && !(root && root->read_file(record))) continue;
    const std::string bytes = write_tombstone_file(
        {table, id, std::move(deleted_at), machine ? std::move(machine) : ctx.machine.id});
    report.bytes += bytes.size();
    target.write_file(tombstone_path(table, id), bytes);
    if (ctx.remove_stale) target.remove_file(record);
    report.carried_tombstones.push_back({table, id});
    report.unseen_marks.push_back({std::move(table), std::move(id)});
    ++report.tombstones;
  }
}

void export_restores(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                     ExportReport& report) {
  if (!sync_restores_exists(db)) return;
  db::Statement st(db,
                   "SELECT table_name, record_id, restored_at, machine_id FROM sync_restores "
                   "WHERE space_id = ?1 ORDER BY table_name, record_id");
  st.bind(1, ctx.space_id);
  while (st.step()) {
    RestoreFile r{required_text(st, 0), required_text(st, 1), required_text(st, 2),
                  st.column_optional_text(3)};
    if (synced_table_spec(r.table) == nullptr) continue;
    const std::string bytes = write_restore_file(r);
    report.bytes += bytes.size();
    target.write_file(restore_path(r.table, r.id), bytes);
  }
}

void export_moves(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                  ExportReport& report) {
  db::Statement st(db,
                   "SELECT table_name, record_id, to_space, space_name, role, moved_at, "
                   "machine_id FROM sync_moves WHERE from_space = ?1 ORDER BY table_name, "
                   "record_id");
  st.bind(1, ctx.space_id);
  while (st.step()) {
    Moved m{required_text(st, 0),      required_text(st, 1), required_text(st, 2),
            required_text(st, 3),      required_text(st, 4), required_text(st, 5),
            st.column_optional_text(6)};
    const bool whole_machine = m.table == "machine";
    if (!whole_machine && synced_table_spec(m.table) == nullptr) continue;
    const std::string bytes = write_move_file(m);
    report.bytes += bytes.size();
    target.write_file(move_path(m.table, m.id), bytes);
    if (!whole_machine && ctx.remove_stale) target.remove_file(record_path(m.table, m.id));
    ++report.moves;
  }
}

}  // namespace orvu::syncfmt::internal
