/*
 * Writes three kinds of bookkeeping files into an export: tombstones of deleted rows, restore
 * marks, and moves of rows out of this space. Each function reads its rows in table and key order,
 * drops rows of tables the sync does not know, collects them, asks distinct_per_table for a
 * separate path wherever names collide within a table, then writes each file through the target
 * and adds its size to report.bytes. Tombstones and moves in a git sync also take out the record
 * file of the same id. Tombstones only queue their carried and unseen marks in the report for a
 * later stage to store.
 */
#include <map>
#include <utility>
#include <vector>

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
  // ?1 is the space id each caller binds. A row with a NULL space_id belongs to ?1 only when ?1 is
  // not a team organization, so a personal space also picks up rows stored without a space, while
  // a team space takes only rows with its own id.
  return fmt::format(
      "({0}.space_id = ?1 OR ({0}.space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations "
      "o_ WHERE o_.id = ?1 AND o_.kind = 'team')))",
      alias);
}

// A NULL here becomes a database error naming the column index and name instead of an empty
// string, so a damaged row stops the export.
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
  // A table without a timestamp column can never outlive a deletion; an id that gives no key, or
  // has no live row, stays deleted.
  if (!table.ts_column) return false;
  const auto key = record_key_of_id(table.key_columns, id);
  if (!key) return false;
  const auto local = load_synced_record(db, table, *key);
  if (!local) return false;
  const auto ts = json_str_field(*local, table.ts_column);
  // A timestamp that does not parse counts as 0, and equal times keep the deletion: a row at
  // 10:00:05 deleted at 10:00:00 is skipped, one at 10:00:00 is not.
  return ts && core::parse_time_ms(*ts).value_or(0) > core::parse_time_ms(deleted_at).value_or(0);
}

// (table, id) of the files that need a distinct name, each with it.
template <class File>
std::map<std::pair<std::string, std::string>, std::string> distinct_per_table(
    std::string_view dir, const std::vector<File>& files) {
  // Ids are grouped by table so distinct_paths sees every id of a table at once; only the ids it
  // returns get an entry, and the rest use their plain path.
  std::map<std::string, std::vector<std::string>> ids;
  for (const File& f : files) ids[f.table].push_back(f.id);
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (auto& [table, of_table] : ids)
    for (auto& [id, path] : distinct_paths(dir, table, std::move(of_table)))
      out.emplace(std::pair{table, id}, std::move(path));
  return out;
}

}  // namespace

// A case link's deletion travels with its case's: the link has no timestamp and so no seen mark,
// and a restore of the case carries its links back only when their deletions were carried.
void export_tombstones(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                       ExportReport& report) {
  // Column 4 decides whether a tombstone travels: it was carried before for this space, a seen
  // mark for the record exists in this space, or it is a case link whose record id starts with
  // "caseid|" for a case still in ?1, or for a case whose own tombstone passes the first two
  // tests. The four space_condition copies use the aliases t, s, c and v.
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
  // The working tree is read through its own FolderTarget, so a tombstone not carried before still
  // travels when the tree already holds a record file of the same id.
  if (ctx.root) root.emplace(*ctx.root);
  auto record_id_of = [](const std::string& bytes) { return read_record_file(bytes).id; };
  std::vector<Tombstone> carried;
  while (st.step()) {
    std::string table = required_text(st, 0);
    std::string id = required_text(st, 1);
    std::string deleted_at = required_text(st, 2);
    auto machine = st.column_optional_text(3);
    const bool carried_here = st.column_int(4) != 0;
    const SyncTable* synced = synced_table_spec(table);
    // Tombstones of tables the sync does not know are left out entirely.
    if (synced == nullptr) continue;
    if (edited_after_deletion(db, *synced, id, deleted_at)) continue;
    if (!carried_here &&
        !(root && read_own_file([&](std::string_view p) { return root->read_file(p); }, RECORDS_DIR,
                                table, id, record_id_of)))
      continue;
    // A tombstone stored without a machine is written with this machine's id.
    carried.push_back({std::move(table), std::move(id), std::move(deleted_at),
                       machine ? std::move(machine) : ctx.machine.id});
  }
  // Names are worked out only after every tombstone is collected, so a collision is found among
  // all ids of the table.
  const auto distinct = distinct_per_table(TOMBSTONES_DIR, carried);
  for (Tombstone& tomb : carried) {
    const std::string bytes = write_tombstone_file(tomb);
    report.bytes += bytes.size();
    const auto named = distinct.find({tomb.table, tomb.id});
    target.write_file(named != distinct.end() ? named->second : tombstone_path(tomb.table, tomb.id),
                      bytes);
    // Only the record file of this id goes: another id's file can hold the same safe name.
    if (ctx.removes_stale())
      if (auto own = read_own_file([&](std::string_view p) { return target.read_file(p); },
                                   RECORDS_DIR, tomb.table, tomb.id, record_id_of))
        target.remove_file(own->path);
    // These are only queued; the database learns of them after the last file is written, when
    // export_space_meta runs.
    report.carried_tombstones.push_back({tomb.table, tomb.id});
    report.unseen_marks.push_back({std::move(tomb.table), std::move(tomb.id)});
    ++report.tombstones;
  }
}

void export_restores(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                     ExportReport& report) {
  // Without a sync_restores table nothing is written and the report is left as it was.
  if (!sync_restores_exists(db)) return;
  db::Statement st(db,
                   "SELECT table_name, record_id, restored_at, machine_id FROM sync_restores "
                   "WHERE space_id = ?1 ORDER BY table_name, record_id");
  st.bind(1, ctx.space_id);
  std::vector<RestoreFile> restores;
  while (st.step()) {
    RestoreFile r{required_text(st, 0), required_text(st, 1), required_text(st, 2),
                  st.column_optional_text(3)};
    // Restore marks change only report.bytes: no counter, no record file removed.
    if (synced_table_spec(r.table) == nullptr) continue;
    restores.push_back(std::move(r));
  }
  const auto distinct = distinct_per_table(RESTORED_DIR, restores);
  for (const RestoreFile& r : restores) {
    const std::string bytes = write_restore_file(r);
    report.bytes += bytes.size();
    const auto named = distinct.find({r.table, r.id});
    target.write_file(named != distinct.end() ? named->second : restore_path(r.table, r.id), bytes);
  }
}

void export_moves(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                  ExportReport& report) {
  // Moves are chosen by from_space, so these are rows that left this space for another.
  db::Statement st(db,
                   "SELECT table_name, record_id, to_space, space_name, role, moved_at, "
                   "machine_id FROM sync_moves WHERE from_space = ?1 ORDER BY table_name, "
                   "record_id");
  st.bind(1, ctx.space_id);
  std::vector<Moved> moves;
  while (st.step()) {
    Moved m{required_text(st, 0),      required_text(st, 1), required_text(st, 2),
            required_text(st, 3),      required_text(st, 4), required_text(st, 5),
            st.column_optional_text(6)};
    // "machine" is accepted although it is no synced table; such a move is written but never
    // removes a record file.
    if (m.table != "machine" && synced_table_spec(m.table) == nullptr) continue;
    moves.push_back(std::move(m));
  }
  const auto distinct = distinct_per_table(MOVED_DIR, moves);
  auto record_id_of = [](const std::string& bytes) { return read_record_file(bytes).id; };
  for (const Moved& m : moves) {
    const std::string bytes = write_move_file(m);
    report.bytes += bytes.size();
    const auto named = distinct.find({m.table, m.id});
    target.write_file(named != distinct.end() ? named->second : move_path(m.table, m.id), bytes);
    // Only the record file whose content names this id goes, as with tombstones.
    if (m.table != "machine" && ctx.removes_stale())
      if (auto own = read_own_file([&](std::string_view p) { return target.read_file(p); },
                                   RECORDS_DIR, m.table, m.id, record_id_of))
        target.remove_file(own->path);
    ++report.moves;
  }
}

}  // namespace orvu::syncfmt::internal
