/*
 * Previews what an import from a Source would change, without writing anything. For each synced
 * table's record files it runs the import's admission checks, compares the incoming row with the
 * local one, and asks decide_record whether the record would be added ("A"), updated ("U") or kept
 * as a conflict ("C"). Tombstones give removal rows ("R"), and workspace files are compared the
 * same way. Scanner holds the database, source, scope and machine names, and collects everything
 * in its ChangeScan; machine names must be read before the scans so rows can show them.
 * scan_incoming_changes then sorts the rows, and keep_scan_in_report copies a capped subset into
 * the report.
 */
#include "syncimport/change_scan.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/safe_names.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/decision.hpp"
#include "syncimport/field_merge.hpp"
#include "syncimport/internal/admission.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/natural_keys.hpp"
#include "syncimport/internal/repaired_refs.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/parted_files.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/record_apply.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"
#include "syncimport/vocabulary.hpp"
#include "syncimport/workspace_import.hpp"

namespace orvu::syncimport {

namespace {

using internal::ColumnSet;

// A child column that holds the id of a row in a parent table.
struct ParentColumn {
  std::string_view table, column, parent;
};
// kb_links has two entries, so both link ends must exist before a new link is shown.
constexpr ParentColumn PARENTS[] = {
    {"kb_nodes", "document_id", "kb_documents"},
    {"pending_kb_links", "document_id", "kb_documents"},
    {"kb_links", "source_node_id", "kb_nodes"},
    {"kb_links", "target_node_id", "kb_nodes"},
    {"kb_reviews", "node_id", "kb_nodes"},
    {"kb_embeddings", "node_id", "kb_nodes"},
    {"chat_messages", "session_id", "chat_sessions"},
    {"chat_attachments", "session_id", "chat_sessions"},
    {"chat_session_summaries", "session_id", "chat_sessions"},
    {"investigation_links", "investigation_id", "investigations"},
};

// True when the source has a record file for this table and id. read_own_file gets a reader over
// the source and a function that reads the id back out of the file bytes.
bool record_file_present(const Source& source, std::string_view table, std::string_view id) {
  return syncfmt::read_own_file(
             [&](std::string_view p) { return source.try_read(p); }, syncfmt::RECORDS_DIR, table,
             id, [](const std::string& b) { return syncfmt::read_record_file(b).id; })
      .has_value();
}

// The tombstone counterpart of record_file_present, reading from the tombstones folder.
bool tombstone_present(const Source& source, std::string_view table, std::string_view id) {
  return syncfmt::read_own_file(
             [&](std::string_view p) { return source.try_read(p); }, syncfmt::TOMBSTONES_DIR, table,
             id, [](const std::string& b) { return syncfmt::read_tombstone_file(b).id; })
      .has_value();
}

// A case's evidence items by identity: "u:" uid, else "t:" at, else "x:" text.
std::string evidence_identity(const nlohmann::json& item) {
  // uid wins over at, and at wins over text. For example, {"at":"a","text":"b"} gives "t:a". An
  // item with none of the three gives "x:".
  if (auto uid = str_field(item, "uid")) return "u:" + *uid;
  if (auto at = str_field(item, "at")) return "t:" + *at;
  return "x:" + str_field(item, "text").value_or("");
}

// The evidence column holds JSON text, not a JSON array, so it is parsed here. A null row, a
// missing column, unparsable text or a non-array value all give an empty list.
std::vector<nlohmann::json> evidence_items(const nlohmann::json* row) {
  if (row == nullptr) return {};
  auto text = str_field(*row, "evidence");
  if (!text) return {};
  auto list = parse_json_text(*text);
  if (!list || !list->is_array()) return {};
  return {list->begin(), list->end()};
}

// Counts incoming evidence items whose identity appears in neither the local row nor the base.
// Each is credited to the item's "by", or else to the row's author. Items with no author at all
// are skipped and also left out of findings_added. For example, with local holding u:1 and
// incoming holding u:1 and u:2 by "x", the result is findings_by["x"] = 1 and findings_added = 1.
void count_findings(ChangeRow& row, const nlohmann::json& incoming, const nlohmann::json* local,
                    const std::optional<nlohmann::json>& base) {
  std::set<std::string> known;
  for (const nlohmann::json* side : {local, base ? &*base : nullptr})
    for (const nlohmann::json& item : evidence_items(side)) known.insert(evidence_identity(item));
  for (const nlohmann::json& item : evidence_items(&incoming)) {
    if (known.count(evidence_identity(item)) != 0) continue;
    std::optional<std::string> who = str_field(item, "by");
    if (!who || who->empty()) who = row.by;
    if (!who || who->empty()) continue;
    row.findings_by[*who] += 1;
    row.findings_added += 1;
  }
}

// Gives the first non-empty string among key a, then key b.
std::optional<std::string> first_text(const nlohmann::json& row, std::string_view a,
                                      std::string_view b) {
  for (std::string_view key : {a, b})
    if (auto v = str_field(row, key); v && !v->empty()) return v;
  return std::nullopt;
}

// State for one scan. Each scan_* method appends to out.
struct Scanner {
  const db::DbGuard& db;
  const Source& source;
  const ImportContext& context;
  ImportScope scope;
  // Used when a record names no machine, or names one that is not in machine_names.
  std::string manifest_machine;
  std::map<std::string, std::string> machine_names;
  ChangeScan out;

  std::string machine_name(std::string_view id) const {
    auto it = machine_names.find(std::string(id));
    return it != machine_names.end() ? it->second : manifest_machine;
  }

  // A source with no "machines" folder (list throws) leaves the map empty. Files that are
  // unreadable, not objects, or missing id or name are skipped. A later file with the same id
  // overwrites an earlier one.
  void read_machine_names() {
    std::vector<std::string> files;
    try {
      files = source.list("machines");
    } catch (const std::exception&) {
      return;
    }
    for (const std::string& path : files) {
      auto bytes = source.try_read(path);
      auto v = bytes ? parse_json_text(*bytes) : std::nullopt;
      if (!v || !v->is_object()) continue;
      auto id = str_field(*v, "id");
      auto name = str_field(*v, "name");
      if (id && name) machine_names[*id] = *name;
    }
  }

  // For each PARENTS entry of this table whose column holds a string, the parent must exist either
  // in the database or as a record file in the source. A row lacking the column passes that entry.
  bool parent_present(const syncfmt::SyncTable& table, const nlohmann::json& row) {
    for (const ParentColumn& p : PARENTS) {
      if (p.table != table.name) continue;
      auto value = str_field(row, p.column);
      if (!value) continue;
      // The parent table name comes from the constant PARENTS list; only the id is bound.
      const auto n =
          db::query_int(db, fmt::format("SELECT count(*) FROM {} WHERE id = ?1", p.parent), *value);
      if (n.value_or(0) > 0) continue;
      if (!record_file_present(source, p.parent, *value)) return false;
    }
    return true;
  }

  void scan_table(const syncfmt::SyncTable& table);
  // One record file: the change row the import would make of it, if any.
  void scan_record(const syncfmt::SyncTable& table, const ColumnSet& columns,
                   const std::string& bytes);
  // The import's admission checks, without their counts.
  bool admitted(const syncfmt::SyncTable& table, const ColumnSet& columns, nlohmann::json& row,
                const std::string& id);
  // The incoming row as the import would compare it with the local one.
  nlohmann::json compared_row_for(const syncfmt::SyncTable& table, const nlohmann::json& row,
                                  const std::string& id,
                                  const std::optional<nlohmann::json>& local);
  // Whether a record with no local row would be added (no twin takes it, its parent is there).
  bool new_record_shown(const syncfmt::SyncTable& table, const nlohmann::json& row);
  // The kind and detail of the change the record decision makes; none when nothing changes
  // here. base: the merge base when it was read on the way.
  std::optional<ChangeRow> describe_change(const syncfmt::SyncTable& table,
                                           const syncfmt::Record& record,
                                           const nlohmann::json& compared_row,
                                           const nlohmann::json* local_row,
                                           const std::vector<std::string>& compared,
                                           std::optional<nlohmann::json>& base);
  // Emits removal rows for local records the source has tombstoned.
  void scan_tombstones();
  // Emits add, update, conflict and removal rows for workspace files.
  void scan_workspace();
};

// Team scopes skip chat tables entirely. The live table's columns feed both admitted and the
// choice of compared columns.
void Scanner::scan_table(const syncfmt::SyncTable& table) {
  if (scope.is_team && table.chat) return;
  const std::string folder = "records/" + std::string(table.name);
  const std::vector<std::string> paths = source.list(folder);
  // An empty folder returns before any column query is made.
  if (paths.empty()) return;
  ColumnSet columns;
  for (std::string& c : db::table_columns(db, table.name)) columns.insert(std::move(c));
  const Source::Folder files{source, folder};
  for (const std::string& path : paths) {
    // Non-JSON paths in the folder are ignored.
    if (!internal::is_json_path(path)) continue;
    scan_record(table, columns, files.read(path));
  }
}

// Mirrors the import's checks in the same order. Any false return means the import would leave the
// record out, so the scan shows nothing for it.
bool Scanner::admitted(const syncfmt::SyncTable& table, const ColumnSet& columns,
                       nlohmann::json& row, const std::string& id) {
  if (internal::chat_refs_present(db, source, table.name, row)) return false;
  if (table.name == "chat_sessions") internal::case_refs_present(db, table, row);
  if (!internal::record_in_space(scope, db, table, row, columns)) return false;
  // A missing key column becomes JSON null before conversion to an SQL value.
  std::vector<syncfmt::ColumnValue> key_values;
  for (std::string_view key : table.key_columns) {
    const nlohmann::json* v = member(row, key);
    key_values.push_back(syncfmt::json_to_sql_value(v ? *v : nlohmann::json()));
  }
  if (held_by_other_space(scope, db, table, key_values)) return false;
  // The moved-out check only applies outside team scope.
  if (!scope.is_team && internal::was_moved_out(db, table.name, id, scope.space_id)) return false;
  // A workflow profile is dropped when its owner user is not present locally.
  if (table.name == "workflow_profiles")
    if (auto owner = str_field(row, "owner_user_id"); owner && !internal::user_exists(db, *owner))
      return false;
  return true;
}

nlohmann::json Scanner::compared_row_for(const syncfmt::SyncTable& table, const nlohmann::json& row,
                                         const std::string& id,
                                         const std::optional<nlohmann::json>& local) {
  // A knowledge index whose key is held by a live twin keeps its local key, as the import does.
  if (local && table.name == "knowledge_indexes") {
    if (auto other = internal::find_twin_by_natural_key(db, table, row, id);
        other && !syncfmt::tombstone_covers_row(db, source.root(), table, *other)) {
      // Tries the incoming row with the local index_key. The renamed row is used only when no twin
      // holds that key either; otherwise the row stays as it came.
      nlohmann::json renamed = row;
      if (const nlohmann::json* key = member(*local, "index_key")) renamed["index_key"] = *key;
      if (!internal::find_twin_by_natural_key(db, table, renamed, id)) return renamed;
    }
  }
  return row;
}

bool Scanner::new_record_shown(const syncfmt::SyncTable& table, const nlohmann::json& row) {
  // A local twin takes the record in, unless the source deleted that twin (an index only).
  if (auto twin = internal::find_local_by_natural_key(db, table, row)) {
    const bool tombstoned =
        table.name == "knowledge_indexes" && tombstone_present(source, table.name, *twin);
    if (!tombstoned) return false;
  }
  // Orphans are counted even though they produce no row.
  if (!parent_present(table, row)) {
    out.orphans_left_out += 1;
    return false;
  }
  return true;
}

// Records count as equal when rows_equal reports Equal over the compared columns, or when they
// differ only by repairs. The decision also weighs whether the table has a timestamp, whether a
// local row exists, and the record, local and last-seen timestamps.
std::optional<ChangeRow> Scanner::describe_change(const syncfmt::SyncTable& table,
                                                  const syncfmt::Record& record,
                                                  const nlohmann::json& compared_row,
                                                  const nlohmann::json* local_row,
                                                  const std::vector<std::string>& compared,
                                                  std::optional<nlohmann::json>& base) {
  const bool equal =
      rows_equal(local_row, compared_row, compared, table.local_columns) == RowsEqual::Equal ||
      (local_row != nullptr &&
       internal::differs_only_by_repair(db, scope, table, *local_row, compared_row, compared));
  std::optional<std::string> local_ts;
  if (local_row && table.ts_column) local_ts = str_field(*local_row, *table.ts_column);
  const std::optional<std::string> seen = seen_ts(db, table.name, record.id);
  const RecordDecision decision = decide_record(table.ts_column.has_value(), local_row != nullptr,
                                                equal, record.ts, local_ts, seen);
  ChangeRow change;
  switch (decision.outcome) {
    case RecordOutcome::Insert:
      change.kind = "A";
      return change;
    case RecordOutcome::Unchanged:
      return std::nullopt;
    case RecordOutcome::TakeTheirs:
    case RecordOutcome::KeepYours:
      break;
  }
  const bool theirs = decision.outcome == RecordOutcome::TakeTheirs;
  // Without a conflict copy, KeepYours shows nothing and TakeTheirs shows "U". Its detail lists
  // the changed fields, e.g. "title, status".
  if (!decision.conflict_copy) {
    if (!theirs) return std::nullopt;  // the local version stays: nothing arrives
    change.kind = "U";
    change.detail = fmt::format(
        "{}", fmt::join(changed_fields(table.local_columns, *local_row, compared_row), ", "));
    return change;
  }
  // Changed on both sides: a merge against the base settles it, or a conflict copy is kept.
  base = read_base_record(context, table.name, record.id);
  if (!base) {
    change.kind = "C";
    change.detail = theirs ? BOTH_THEIRS_NEWER : BOTH_YOURS_NEWER;
    return change;
  }
  const FieldMergeResult merged =
      merge_changed_record(table, *base, *local_row, compared_row, theirs);
  // An empty field list means the merge settled every field, so the change shows as an update.
  // Otherwise the leftover fields are named along with which side wins.
  if (merged.fields.empty()) {
    change.kind = "U";
    change.detail = BOTH_MERGED;
  } else {
    change.kind = "C";
    change.detail =
        fmt::format(BOTH_FIELDS, fmt::join(merged.fields, ", "), theirs ? THEIRS : YOURS);
  }
  return change;
}

// Flow: parse, admit, pick compared columns, honour local deletions, load the local row, then
// describe the change. Detail tables only add to a count; other tables get a full row.
void Scanner::scan_record(const syncfmt::SyncTable& table, const ColumnSet& columns,
                          const std::string& bytes) {
  syncfmt::Record record;
  try {
    record = syncfmt::read_record_file(bytes);
  } catch (const std::exception&) {
    return;  // the import warns of it
  }
  if (!record.row.is_object()) return;
  nlohmann::json& row = record.row;
  if (!admitted(table, columns, row, record.id)) return;
  internal::record_file_paths(table.name, row, context.app_data_dir);

  // Only incoming keys that are also local columns take part in the comparison; extra keys are
  // ignored.
  std::vector<std::string> compared;
  for (auto it = row.begin(); it != row.end(); ++it)
    if (columns.count(it.key()) != 0) compared.push_back(it.key());

  // Deleted here and not edited there since: the deletion holds it back.
  if (auto deleted = local_deleted_at(db, table.name, record.id, scope.space_id)) {
    // For an untimed table, a local deletion always holds. For a timed one it holds unless the
    // record is newer: deleted at 10 with record ts 9 hides the record, while ts 11 goes on.
    if (!table.ts_column || time_or_zero(*deleted) >= time_or_zero(record.ts)) return;
  }
  const std::optional<nlohmann::json> local = syncfmt::load_synced_record(db, table, row);
  const nlohmann::json compared_row = compared_row_for(table, row, record.id, local);
  // A record with no local row is shown only if no twin absorbs it and its parents exist.
  if (!local && !new_record_shown(table, row)) return;

  const nlohmann::json* local_row = local ? &*local : nullptr;
  std::optional<nlohmann::json> base;
  std::optional<ChangeRow> change =
      describe_change(table, record, compared_row, local_row, compared, base);
  if (!change) return;
  if (is_detail_table(table.name)) {
    out.detail_counts[std::string(table.name)] += 1;
    return;
  }
  change->group = news_group(table.name);
  change->table = table.name;
  change->id = record.id;
  change->title = record_title(row);
  change->noun = news_noun(table.name);
  change->machine = record.machine.empty() ? manifest_machine : machine_name(record.machine);
  // Additions prefer added_by; other kinds prefer changed_by.
  change->by = change->kind == "A" ? first_text(row, "added_by", "changed_by")
                                   : first_text(row, "changed_by", "added_by");
  // Only investigations count findings; they need the base, read here if describe_change did not
  // read it.
  if (table.name == "investigations") {
    if (!base) base = read_base_record(context, table.name, record.id);
    count_findings(*change, row, local_row, base);
  }
  out.rows.push_back(std::move(*change));
}

// Unreadable tombstones, unknown tables, and ids whose part count differs from the table's key
// columns are skipped. So are tombstones with no local row to remove.
void Scanner::scan_tombstones() {
  for (const std::string& path : source.list("tombstones")) {
    const std::string bytes = source.read(path);
    syncfmt::Tombstone tomb;
    try {
      tomb = syncfmt::read_tombstone_file(bytes);
    } catch (const std::exception&) {
      continue;
    }
    const syncfmt::SyncTable* table = syncfmt::synced_table_spec(tomb.table);
    if (table == nullptr) continue;
    // A table with two key columns needs an id that splits into exactly two parts, assigned to the
    // keys in order.
    const std::vector<std::string> values = syncfmt::record_id_parts(tomb.id);
    if (values.size() != table->key_columns.size()) continue;
    nlohmann::json key = nlohmann::json::object();
    for (std::size_t i = 0; i < values.size(); ++i)
      key[std::string(table->key_columns[i])] = values[i];
    const std::optional<nlohmann::json> local = syncfmt::load_synced_record(db, *table, key);
    if (!local) continue;
    if (table->ts_column) {
      auto local_ts = str_field(*local, *table->ts_column);
      // A local row stamped later than the deletion survives it; equal times still count as a
      // removal.
      if (time_or_zero(tomb.deleted_at) < time_or_zero(local_ts)) continue;
    }
    if (restored_after_delete(db, source, table->name, tomb.id, tomb.deleted_at)) continue;
    if (is_detail_table(table->name)) {
      out.detail_counts[std::string(table->name)] += 1;
      continue;
    }
    ChangeRow change;
    change.kind = "R";
    change.group = news_group(table->name);
    change.table = table->name;
    change.id = tomb.id;
    change.title = record_title(*local);
    change.noun = news_noun(table->name);
    if (tomb.machine) change.machine = machine_name(*tomb.machine);
    out.rows.push_back(std::move(change));
  }
}

// incoming collects the relative paths of every usable incoming file, so the removal pass below
// does not flag them.
void Scanner::scan_workspace() {
  const std::filesystem::path root = local_workspace_root(context);
  const std::string key = db::workspace_scope_key(db, context.space_id);
  std::set<std::string, std::less<>> incoming;
  auto file_row = [&](std::string kind, const std::string& relative, std::string detail) {
    ChangeRow change;
    change.kind = std::move(kind);
    change.group = news_group("workspace");
    change.table = "workspace";
    change.id = relative;
    change.title = relative;
    change.noun = news_noun("workspace");
    change.detail = std::move(detail);
    return change;
  };
  for (const std::string& logical : logical_file_paths(source.list("workspace"))) {
    WorkspacePath path;
    if (workspace_path(logical, path) != WorkspacePathKind::Usable) continue;
    incoming.insert(path.relative);
    auto compared = compare_workspace_file(db, source, root, key, logical, path);
    // Skipped when the comparison yields nothing.
    if (!compared) continue;  // the import refuses it too
    std::string kind;
    switch (compared->change) {
      case WorkspaceChange::LocalMissing:
        kind = "A";
        break;
      case WorkspaceChange::TakeTheirs:
        kind = "U";
        break;
      case WorkspaceChange::BothChanged:
        kind = "C";
        break;
      case WorkspaceChange::Equal:
      case WorkspaceChange::IncomingUnchanged:
        continue;
    }
    std::string detail;
    // Additions carry no detail. For text files, updates show the line counts or nothing, and
    // conflicts show BOTH_KEPT_LINES with the counts, or BOTH_KEPT for other files.
    if (kind != "A") {
      std::optional<std::string> lines;
      if (is_text_file(path.relative)) {
        const LineCounts n = count_changed_lines(compared->local, compared->incoming);
        lines = fmt::format(LINES_CHANGED, n.lines_added, n.lines_removed);
      }
      if (kind == "U")
        detail = lines.value_or("");
      else
        detail = lines ? fmt::format(BOTH_KEPT_LINES, *lines) : std::string(BOTH_KEPT);
    }
    ChangeRow change = file_row(kind, path.relative, std::move(detail));
    change.machine = manifest_machine;
    out.rows.push_back(std::move(change));
  }
  // Removals are only looked for when there is a repository. They come from sync_seen rows under
  // the workspace scope key.
  if (!context.repository) return;
  db::Statement st(db, "SELECT record_id, ts FROM sync_seen WHERE table_name = ?1");
  st.bind_all(key);
  while (st.step()) {
    const std::string relative = st.column_text(0);
    const std::string seen = st.column_text(1);
    // Files still arriving, and recorded paths that are not safe relative paths, are never
    // reported as removed.
    if (incoming.count(relative) != 0 || !core::is_safe_relative_path(relative)) continue;
    std::error_code ec;
    const std::filesystem::path file = root / relative;
    // symlink_status does not follow links, so symlinks and missing files are left out.
    if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular)
      continue;
    // A local file edited since it was last seen keeps it from being reported as removed.
    if (syncfmt::file_stamp(file) != split_at_bar(seen)) continue;
    out.rows.push_back(file_row("R", relative, ""));
  }
}

}  // namespace

// The order of calls matters: machine names first, then tables in SYNC_TABLES order, then
// tombstones, then workspace files.
ChangeScan scan_incoming_changes(const db::DbGuard& db, const Source& source,
                                 const ImportContext& context) {
  const syncfmt::Manifest manifest = read_manifest(source);
  Scanner scanner{
      db, source, context, build_import_scope(db, context.space_id), manifest.machine.name, {}, {}};
  scanner.read_machine_names();
  for (const syncfmt::SyncTable& table : syncfmt::SYNC_TABLES) scanner.scan_table(table);
  scanner.scan_tombstones();
  scanner.scan_workspace();

  // Lower-cased titles once per row, not once per comparison.
  std::vector<std::pair<std::string, ChangeRow>> keyed;
  keyed.reserve(scanner.out.rows.size());
  for (ChangeRow& row : scanner.out.rows)
    keyed.emplace_back(unicode_lower(row.title), std::move(row));
  // Rows from different groups or tables are ordered by news_group_order; within one table they
  // are ordered by lower-cased title. The sort is stable, so equal titles keep their scan order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const ChangeRow& ra = a.second;
    const ChangeRow& rb = b.second;
    if (ra.group != rb.group || ra.table != rb.table) return news_group_order(ra, rb);
    return a.first < b.first;
  });
  scanner.out.rows.clear();
  for (auto& [title, row] : keyed) scanner.out.rows.push_back(std::move(row));
  return std::move(scanner.out);
}

// Knowledge additions are credited per author across all rows, not just the capped ones. Two
// passes put kb_documents and investigations rows first and then the rest, each in scan order,
// until REPORT_ROW_LIMIT rows are kept.
void keep_scan_in_report(const ChangeScan& scan, ImportReport& report) {
  for (const ChangeRow& row : scan.rows)
    if (row.table == "kb_nodes" && row.kind == "A" && row.by) report.knowledge_by[*row.by] += 1;
  std::vector<ChangeRow> rows;
  for (int pass = 0; pass < 2; ++pass)
    for (const ChangeRow& row : scan.rows) {
      const bool first = row.table == "kb_documents" || row.table == "investigations";
      if (first == (pass == 0) && rows.size() < REPORT_ROW_LIMIT) rows.push_back(row);
    }
  report.rows = std::move(rows);
}

}  // namespace orvu::syncimport
