#include "syncimport/table_apply.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/admission.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/natural_keys.hpp"
#include "syncimport/internal/repaired_refs.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/machine_moves.hpp"
#include "syncimport/record_apply.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "versions/snapshots.hpp"

namespace orvu::syncimport {

namespace {

using internal::ColumnSet;

bool is_constraint_error(const AppError& e) {
  return e.kind() == AppError::Kind::Database && e.sqlite() &&
         (e.sqlite()->extended_code & 0xff) == 19;  // SQLITE_CONSTRAINT
}

// What one table's pass keeps between records.
struct TablePass {
  const db::DbGuard& db;
  const Source& source;
  const ImportContext& context;
  const syncfmt::SyncTable& table;
  std::string_view exporting_machine;
  ImportScope& scope;
  ImportReport& report;
  ColumnSet columns;
  std::vector<std::string> dropped;
  TableCounts counts;
  std::map<std::string, std::string> slot_swaps;
  const Source::Folder files{source, "records/" + std::string(table.name)};
  // The bookkeeping of one record (local deletion, move out, last seen), read in one step with
  // a statement prepared once for the table: on an import that finds nothing changed, these
  // reads are most of the work.
  std::optional<db::Statement> bookkeeping{};
  struct Bookkeeping {
    std::optional<std::string> deleted_at;
    bool moved_out = false;
    std::optional<std::string> seen_ts, seen_space;
  };
  Bookkeeping read_bookkeeping(const std::string& record_id);
  // The codec's load of the local row, with its statement prepared once for the table: a wide
  // table's "SELECT *" costs more to prepare than to run.
  std::optional<db::Statement> loader{};
  std::optional<nlohmann::json> load_local(const nlohmann::json& row);

  template <class... A>
  void warn(fmt::format_string<const A&...> format, const A&... args) {
    add_warning(report, fmt::format(format, args...));
  }

  std::string parse_error_text(const std::exception& e) {
    if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->detail();
    return e.what();
  }

  void matched() { report.matched_by_key[std::string(table.name)] += 1; }

  // One record file through every step: read, admitted, matched, decided.
  void apply(const std::string& path);
  // The record file read and checked against its table and key; none when it is left out.
  std::optional<syncfmt::Record> read_checked(const std::string& path);
  // Whether this space takes the record (its chat, its case, its space, its owner); the
  // bookkeeping read on the way is kept for the decision.
  bool admitted(syncfmt::Record& record, Bookkeeping& marks);
  // The row's columns this table has (byte order); the others are noted as dropped.
  std::vector<std::string> shared_columns(const nlohmann::json& row, bool note_dropped);
  // An incoming file path that cannot be used here: the local row keeps its own; false when
  // there is no local row and the record is left out.
  bool keep_local_path(const std::string& path, syncfmt::Record& record,
                       const std::optional<nlohmann::json>& local);
  // Compares the record with its local row and carries the decision out.
  void decide(const std::string& path, syncfmt::Record& record,
              const std::optional<nlohmann::json>& local, const Bookkeeping& marks);
  // The local deletion rule; true when the record goes no further.
  bool deleted_here(const syncfmt::Record& record, const std::string& record_id,
                    const std::optional<std::string>& deleted);
  // Another role for a case link that the primary key names already; true when applied.
  bool replace_link_role(const syncfmt::Record& record);
  // The record's writes, undone alone when the row breaks a constraint of the table.
  void decide_and_apply(const std::string& path, const RecordInput& input, RecordDecision decision);
  // Natural keys and twins; true when the record goes no further.
  bool match_twins(syncfmt::Record& record, const std::string& record_id,
                   std::optional<nlohmann::json>& local);
  // Twins made apart under two ids: the smaller id wins on every computer, so all end with one
  // row. A local winner keeps the incoming content as a conflict copy and retires the incoming
  // id; an incoming winner retires the local twin when it is written. True when the record goes
  // no further.
  bool settle_twin(const syncfmt::Record& record, const std::string& twin_id);
  // The local twin the record being written replaces: its content becomes a conflict copy.
  void retire_losing_twin(const RecordInput& input);
  struct LosingTwin {
    std::string id;
    nlohmann::json row;
    bool differs = false;
  };
  std::optional<LosingTwin> losing_twin{};
  // loser -> winner of the twins settled in this pass.
  std::map<std::string, std::string> settled_twins{};
};

TablePass::Bookkeeping TablePass::read_bookkeeping(const std::string& record_id) {
  Bookkeeping out;
  try {
    if (!bookkeeping)
      bookkeeping.emplace(
          db,
          "SELECT (SELECT deleted_at FROM sync_tombstones WHERE table_name = ?1 AND record_id = "
          "?2 AND (space_id IS NULL OR space_id = ?3)), EXISTS(SELECT 1 FROM sync_moves WHERE "
          "table_name = ?1 AND record_id = ?2 AND from_space = ?3), (SELECT ts FROM sync_seen "
          "WHERE table_name = ?1 AND record_id = ?2), (SELECT space_id FROM sync_seen WHERE "
          "table_name = ?1 AND record_id = ?2)");
    bookkeeping->reset();
    bookkeeping->bind_all(table.name, record_id, scope.space_id);
    if (bookkeeping->step())
      out = {bookkeeping->column_optional_text(0), bookkeeping->column_int(1) != 0,
             bookkeeping->column_optional_text(2), bookkeeping->column_optional_text(3)};
    bookkeeping->reset();
  } catch (const AppError&) {
    // The move-out test must not be skipped; it fails the import as its own query would.
    out.moved_out = internal::was_moved_out(db, table.name, record_id, scope.space_id);
  }
  return out;
}

std::optional<nlohmann::json> TablePass::load_local(const nlohmann::json& row) {
  if (!loader)
    loader.emplace(
        db, fmt::format("SELECT * FROM {} WHERE {}", table.name, build_key_condition(table)));
  loader->reset();
  int index = 0;
  for (std::string_view key : table.key_columns) {
    const nlohmann::json* v = member(row, key);
    syncfmt::bind_sql_value(*loader, syncfmt::json_to_sql_value(v ? *v : nlohmann::json()),
                            ++index);
  }
  std::optional<nlohmann::json> out;
  if (loader->step()) out = syncfmt::row_to_json(*loader);
  loader->reset();
  return out;
}

bool TablePass::deleted_here(const syncfmt::Record& record, const std::string& record_id,
                             const std::optional<std::string>& deleted) {
  if (!deleted) return false;
  if (!table.ts_column || time_or_zero(*deleted) >= time_or_zero(record.ts)) {
    report.skipped_deleted += 1;
    return true;
  }
  // Edited there after the deletion here: it comes back, unless an index twin takes it in.
  if (table.name == "knowledge_indexes") {
    if (auto twin = internal::find_local_by_natural_key(db, table, record.row)) {
      merge_index_texts(db, scope.space_id, *twin, {record.row});
      matched();
      if (record.ts) store_seen_ts(db, scope.space_id, table.name, record_id, *record.ts);
      return true;
    }
  }
  db::run(db, "DELETE FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2", table.name,
          record_id);
  return false;
}

bool TablePass::replace_link_role(const syncfmt::Record& record) {
  if (table.name != "investigation_links") return false;
  auto text = [&](const char* column) { return str_field(record.row, column).value_or(""); };
  const std::string case_id = text("investigation_id"), type = text("entity_type"),
                    entity = text("entity_id"), role = text("link_role");
  auto old_role = db::query_text_or_none(
      db,
      "SELECT link_role FROM investigation_links WHERE investigation_id = ?1 AND entity_type = ?2 "
      "AND entity_id = ?3",
      case_id, type, entity);
  if (!old_role || *old_role == role) return false;
  versions::snapshot_record_version(db, scope.space_id, table.name,
                                    case_id + "|" + type + "|" + entity + "|" + *old_role,
                                    versions::REASON_SYNC);
  db::run(db,
          "UPDATE investigation_links SET link_role = ?4 WHERE investigation_id = ?1 AND "
          "entity_type = ?2 AND entity_id = ?3",
          case_id, type, entity, role);
  counts.updated += 1;
  return true;
}

void TablePass::decide_and_apply(const std::string& path, const RecordInput& input,
                                 RecordDecision decision) {
  // An unchanged record writes no row of the table: no constraint of it can refuse the record.
  if (decision.outcome == RecordOutcome::Unchanged) {
    apply_record_decision(db, context, exporting_machine, input, decision, counts, report);
    return;
  }
  db::execute_plain(db, "SAVEPOINT orvu_record");
  const TableCounts before = counts;
  const std::uint64_t conflicts = report.conflicts, merged = report.merged;
  try {
    if (losing_twin) retire_losing_twin(input);
    apply_record_decision(db, context, exporting_machine, input, decision, counts, report);
  } catch (const AppError& e) {
    if (!is_constraint_error(e)) throw;
    db::execute_plain(db, "ROLLBACK TO orvu_record");
    db::execute_plain(db, "RELEASE orvu_record");
    counts = before;
    if (losing_twin) settled_twins.erase(losing_twin->id);
    report.conflicts = conflicts;
    report.merged = merged;
    warn(RECORD_REFUSED, path, e.detail());
    return;
  }
  db::execute_plain(db, "RELEASE orvu_record");
}

bool TablePass::settle_twin(const syncfmt::Record& record, const std::string& twin_id) {
  auto twin = syncfmt::load_synced_record(db, table, internal::rekeyed(table, record.row, twin_id));
  if (!twin) return false;
  matched();
  const bool differs = internal::twins_differ(table, *twin, record.row, columns);
  if (twin_id < record.id) {
    if (differs) {
      insert_sync_conflict(db, scope.space_id, table.name, twin_id, "local", *twin,
                           internal::rekeyed(table, record.row, twin_id), exporting_machine,
                           nullptr);
      report.conflicts += 1;
    }
    internal::retire_twin(db, table, scope.space_id, context.machine.id, record.id, twin_id);
    settled_twins[record.id] = twin_id;
    return true;
  }
  losing_twin = LosingTwin{twin_id, std::move(*twin), differs};
  return false;
}

void TablePass::retire_losing_twin(const RecordInput& input) {
  if (losing_twin->differs) {
    insert_sync_conflict(db, scope.space_id, table.name, input.record_id, "remote",
                         internal::rekeyed(table, losing_twin->row, input.record_id),
                         *input.incoming, exporting_machine, nullptr);
    report.conflicts += 1;
  }
  internal::retire_twin(db, table, scope.space_id, context.machine.id, losing_twin->id,
                        input.record_id);
  settled_twins[losing_twin->id] = input.record_id;
}

bool TablePass::match_twins(syncfmt::Record& record, const std::string& record_id,
                            std::optional<nlohmann::json>& local) {
  const bool index = table.name == "knowledge_indexes";
  if (!local) {
    if (slot_swaps.count(record_id) != 0) return false;  // the incoming slot wins its twin
    auto twin = internal::find_local_by_natural_key(db, table, record.row);
    if (!twin) return false;
    if (internal::settles_twins_by_id(table)) return settle_twin(record, *twin);
    if (index) {
      if (internal::delete_tombstoned_twin(db, source, table, *twin)) return false;
      if (internal::replace_deleted_index_twin(db, source, table, scope.space_id, *twin,
                                               record.row))
        return false;
    }
    matched();
    if (record.ts) store_seen_ts(db, scope.space_id, table.name, record_id, *record.ts);
    return true;
  }
  if (!index) return false;
  auto other = internal::find_twin_by_natural_key(db, table, record.row, record_id);
  if (!other) return false;
  if (internal::delete_tombstoned_twin(db, source, table, *other)) return false;
  nlohmann::json row2 = record.row;
  if (const nlohmann::json* key = member(*local, "index_key")) row2["index_key"] = *key;
  matched();
  auto other2 = internal::find_twin_by_natural_key(db, table, row2, record_id);
  if (!other2) {
    record.row = std::move(row2);
    return false;
  }
  internal::fold_index_into_twin(db, scope.space_id, *other2, record_id, *local, record.row,
                                 read_base_record(context, table.name, record_id));
  return true;
}

std::optional<syncfmt::Record> TablePass::read_checked(const std::string& path) {
  if (!internal::is_json_path(path)) return std::nullopt;
  const std::string bytes = files.read(path);
  syncfmt::Record record;
  try {
    record = syncfmt::read_record_file(bytes);
  } catch (const std::exception& e) {
    warn(UNREADABLE_RECORD, path, parse_error_text(e));
    return std::nullopt;
  }
  if (record.table != table.name) {
    warn(RECORD_WRONG_TABLE, path, record.table, table.name);
    return std::nullopt;
  }
  // The id the file names must be the one its row's key columns give, or the row would land on
  // another record.
  auto record_id = record.row.is_object() ? syncfmt::record_id_of_row(table.key_columns, record.row)
                                          : std::nullopt;
  if (!record_id || *record_id != record.id) {
    warn(RECORD_KEY_MISMATCH, path);
    return std::nullopt;
  }
  return record;
}

bool TablePass::admitted(syncfmt::Record& record, Bookkeeping& marks) {
  if (auto waiting = internal::chat_refs_present(db, source, table.name, record.row)) {
    report.waiting_for_space += 1;
    report.waiting_on.insert(*waiting);
    return false;
  }
  if (table.name == "chat_sessions") internal::case_refs_present(db, table, record.row);
  if (!internal::record_in_space(scope, db, table, record.row, columns)) {
    report.left_out_of_space += 1;
    return false;
  }
  std::vector<syncfmt::ColumnValue> key_values;
  for (std::string_view key : table.key_columns) {
    const nlohmann::json* v = member(record.row, key);
    key_values.push_back(syncfmt::json_to_sql_value(v ? *v : nlohmann::json()));
  }
  if (held_by_other_space(scope, db, table, key_values)) {
    report.left_out_of_space += 1;
    return false;
  }
  marks = read_bookkeeping(record.id);
  // A record moved out of the personal space into a team stays out of it.
  if (!scope.is_team && marks.moved_out) {
    report.left_out_of_space += 1;
    return false;
  }
  if (table.name == "chat_sessions") internal::bind_chat_to_space(db, record.row);
  // A profile belongs to one person: none here, nothing to attach it to.
  if (table.name == "workflow_profiles")
    if (auto owner = str_field(record.row, "owner_user_id");
        owner && !internal::user_exists(db, *owner))
      return false;
  return true;
}

std::vector<std::string> TablePass::shared_columns(const nlohmann::json& row, bool note_dropped) {
  std::vector<std::string> shared;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (columns.count(it.key()) != 0)
      shared.push_back(it.key());
    else if (note_dropped && std::find(dropped.begin(), dropped.end(), it.key()) == dropped.end())
      dropped.push_back(it.key());
  }
  return shared;
}

bool TablePass::keep_local_path(const std::string& path, syncfmt::Record& record,
                                const std::optional<nlohmann::json>& local) {
  if (!local) {
    warn(PATH_LEFT_OUT, path);
    return false;
  }
  // The column is NOT NULL: the row keeps the path it has here.
  const std::string column = table.name == "kb_documents" ? "file_path" : "storage_path";
  if (const nlohmann::json* kept = member(*local, column)) record.row[column] = *kept;
  return true;
}

void TablePass::decide(const std::string& path, syncfmt::Record& record,
                       const std::optional<nlohmann::json>& local, const Bookkeeping& marks) {
  // Twins may have changed the row since its columns were first listed.
  const std::vector<std::string> shared = shared_columns(record.row, false);
  std::vector<std::string> compared;
  for (const std::string& c : shared)
    if (std::find(table.local_columns.begin(), table.local_columns.end(), c) ==
        table.local_columns.end())
      compared.push_back(c);
  const nlohmann::json* local_row = local ? &*local : nullptr;
  // A row whose only differences are the repair's edits of an earlier import is unchanged.
  const bool equal =
      rows_equal(local_row, record.row, compared, table.local_columns) == RowsEqual::Equal ||
      (local_row != nullptr &&
       internal::differs_only_by_repair(db, scope, table, *local_row, record.row, compared));
  std::optional<std::string> local_ts;
  if (local_row != nullptr && table.ts_column) local_ts = str_field(*local_row, *table.ts_column);
  const std::optional<std::string>& seen = marks.seen_ts;
  const RecordDecision decision = decide_record(table.ts_column.has_value(), local_row != nullptr,
                                                equal, record.ts, local_ts, seen);
  RecordInput input{&table,    record.id, local_row, &record.row,     &shared,
                    record.ts, local_ts,  seen,      marks.seen_space};
  decide_and_apply(path, input, decision);
  if (decision.outcome == RecordOutcome::Insert)
    if (auto swap = slot_swaps.find(record.id); swap != slot_swaps.end())
      internal::complete_slot_swap(db, swap->first, swap->second, report);
}

void TablePass::apply(const std::string& path) {
  losing_twin.reset();
  std::optional<syncfmt::Record> read = read_checked(path);
  if (!read) return;
  syncfmt::Record& record = *read;
  Bookkeeping marks;
  if (!admitted(record, marks)) return;
  const internal::PathAdjustment paths =
      internal::record_file_paths(table.name, record.row, context.app_data_dir);
  internal::repoint_slot_ids(table.name, record.row, report);
  const std::vector<std::string> shared = shared_columns(record.row, true);
  for (std::string_view key : table.key_columns) {
    if (!std::binary_search(shared.begin(), shared.end(), key)) {
      warn(RECORD_LACKS_KEYS, path);
      return;
    }
  }
  if (deleted_here(record, record.id, marks.deleted_at)) return;

  std::optional<nlohmann::json> local = load_local(record.row);
  if (!local && replace_link_role(record)) return;
  if (match_twins(record, record.id, local)) return;
  if (paths == internal::PathAdjustment::Unusable && !keep_local_path(path, record, local)) return;
  decide(path, record, local, marks);
}

}  // namespace

void apply_table_records(const db::DbGuard& db, const Source& source, const ImportContext& context,
                         const syncfmt::SyncTable& table, std::string_view exporting_machine,
                         ImportScope& scope, ImportReport& report) {
  if (scope.is_team && table.chat) return;  // chats travel in their person's personal space
  const std::vector<std::string> paths = source.list("records/" + std::string(table.name));
  if (paths.empty()) return;
  TablePass pass{db, source, context, table, exporting_machine, scope, report, {}, {}, {}, {}};
  for (std::string& column : db::table_columns(db, table.name)) pass.columns.insert(column);
  if (table.name == "spine_slots")
    pass.slot_swaps =
        internal::spine_slot_prepass(db, source, paths, scope, table, pass.columns, report);
  for (const std::string& path : paths) pass.apply(path);
  // Rows written after their twin was settled may still name the loser.
  for (const auto& [loser, winner] : pass.settled_twins)
    internal::repoint_twin_references(db, table.name, loser, winner);

  report.inserted += pass.counts.inserted;
  report.updated += pass.counts.updated;
  report.unchanged += pass.counts.unchanged;
  report.kept_local += pass.counts.kept_local;
  if (!pass.dropped.empty()) report.dropped_columns[std::string(table.name)] = pass.dropped;
  report.per_table[std::string(table.name)] = pass.counts;
}

}  // namespace orvu::syncimport
