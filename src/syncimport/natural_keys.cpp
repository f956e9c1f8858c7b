/*
 * Finds and settles twins: a local row and an incoming folder record that share a table's natural
 * key but have different ids. Lookups build "column IS ?" conditions so NULL key parts match NULL.
 * For most single-key tables, one twin is retired: references are repointed to the winner, the
 * loser is deleted, and a carried tombstone is written. Knowledge indexes are merged rather than
 * dropped, either into a twin whose tombstone is in the folder or into a surviving twin. Spine
 * slots are settled by a prepass, where the smaller id wins. Winning incoming ids are swapped in
 * later with complete_slot_swap, and incoming rows are rewritten through report.matched_slot_ids.
 */
#include "syncimport/internal/natural_keys.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/decision.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/internal/versions_seam.hpp"
#include "syncimport/machine_moves.hpp"
#include "syncimport/paragraphs.hpp"
#include "syncimport/record_apply.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "versions/trash.hpp"

namespace orvu::syncimport::internal {

namespace {

// Example: a natural key (org_id, name) gives "org_id IS ? AND name IS ?". An empty key gives an
// empty string, which is why callers check for an empty key first.
std::string natural_conditions(const syncfmt::SyncTable& table) {
  std::string out;
  for (std::string_view column : table.natural_key) {
    if (!out.empty()) out += " AND ";
    out += fmt::format("{} IS ?", column);
  }
  return out;
}

// Binds parameters 1..n in the same order as natural_conditions. A column missing from the row is
// bound from a null JSON value.
void bind_natural(db::Statement& st, const syncfmt::SyncTable& table, const nlohmann::json& row) {
  int index = 0;
  for (std::string_view column : table.natural_key) {
    const nlohmann::json* v = member(row, column);
    syncfmt::bind_sql_value(st, syncfmt::json_to_sql_value(v ? *v : nlohmann::json()), ++index);
  }
}

// Columns that hold a spine slot id, as {table, column} pairs.
constexpr std::string_view SLOT_REFERENCES[][2] = {{"kb_nodes", "spine_slot_id"},
                                                   {"spine_slots", "parent_id"}};

// Columns of a synced table that hold the id of a row of a table whose twins settle by id.
constexpr std::string_view TWIN_REFERENCES[][3] = {
    {"equipment_registry", "equipment_registry", "possible_duplicate_of"}};

void repoint_slot_references(const db::DbGuard& db, std::string_view to, std::string_view from) {
  for (const auto& ref : SLOT_REFERENCES)
    run(db, fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", ref[0], ref[1]), to, from);
}

}  // namespace

// Used for tables with a natural key and a single id column. spine_slots and knowledge_indexes are
// excluded because they are settled by the prepass and by the index merges below.
bool settles_twins_by_id(const syncfmt::SyncTable& table) {
  return !table.natural_key.empty() && table.key_columns.size() == 1 &&
         table.name != "spine_slots" && table.name != "knowledge_indexes";
}

// Works on a copy of the row; only the first key column is replaced.
nlohmann::json rekeyed(const syncfmt::SyncTable& table, nlohmann::json row, std::string_view id) {
  row[std::string(table.key_columns[0])] = std::string(id);
  return row;
}

// Only columns present in b and in columns are compared. The id, created_at and the table's
// timestamp column are skipped, so rows differing only there count as equal. Columns only in a are
// ignored.
bool twins_differ(const syncfmt::SyncTable& table, const nlohmann::json& a, const nlohmann::json& b,
                  const ColumnSet& columns) {
  std::vector<std::string> compared;
  for (auto it = b.begin(); it != b.end(); ++it) {
    const std::string& column = it.key();
    if (columns.count(column) == 0 || column == table.key_columns[0] || column == "created_at" ||
        (table.ts_column && column == *table.ts_column))
      continue;
    compared.push_back(column);
  }
  return rows_equal(&a, b, compared, table.local_columns) != RowsEqual::Equal;
}

void repoint_twin_references(const db::DbGuard& db, std::string_view table, std::string_view loser,
                             std::string_view winner) {
  for (const auto& ref : TWIN_REFERENCES)
    if (ref[0] == table)
      run(db, fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", ref[1], ref[2]), winner, loser);
}

// References are repointed before the loser is deleted, so nothing is left pointing at a removed
// id. The tombstone is written with carried = 1 and this machine's id, and the loser's sync_seen
// entry is dropped.
void retire_twin(const db::DbGuard& db, const syncfmt::SyncTable& table, std::string_view space_id,
                 std::string_view machine_id, std::string_view loser, std::string_view winner) {
  repoint_twin_references(db, table.name, loser, winner);
  const std::int64_t mark = versions::trash_watermark(db);
  run(db, fmt::format("DELETE FROM {} WHERE {} = ?1", table.name, table.key_columns[0]), loser);
  versions::forget_trash_after(db, mark);
  run(db,
      "INSERT OR REPLACE INTO sync_tombstones (table_name, record_id, deleted_at, machine_id, "
      "carried, space_id) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
      table.name, loser, core::now_iso(), machine_id, space_id);
  run(db, "DELETE FROM sync_seen WHERE table_name = ?1 AND record_id = ?2", table.name, loser);
}

std::string text_field_or_empty(const nlohmann::json& row, std::string_view column) {
  return str_field(row, column).value_or(std::string());
}

// Returns the first key column of any row that matches the natural key, with no ordering. The row
// being imported can match itself.
std::optional<std::string> find_local_by_natural_key(const db::DbGuard& db,
                                                     const syncfmt::SyncTable& table,
                                                     const nlohmann::json& row) {
  if (table.natural_key.empty()) return std::nullopt;
  std::string keys;
  for (std::string_view k : table.key_columns) keys += (keys.empty() ? "" : ", ") + std::string(k);
  db::Statement st(db, fmt::format("SELECT {} FROM {} WHERE {} LIMIT 1", keys, table.name,
                                   natural_conditions(table)));
  bind_natural(st, table, row);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

// Like find_local_by_natural_key but skips own_id. own_id is bound at n + 1, right after the n
// natural-key parameters, to fill the trailing "IS NOT ?".
std::optional<std::string> find_twin_by_natural_key(const db::DbGuard& db,
                                                    const syncfmt::SyncTable& table,
                                                    const nlohmann::json& row,
                                                    std::string_view own_id) {
  if (table.natural_key.empty() || table.key_columns.size() != 1) return std::nullopt;
  const std::string_view key = table.key_columns[0];
  db::Statement st(db, fmt::format("SELECT {0} FROM {1} WHERE {2} AND {0} IS NOT ? LIMIT 1", key,
                                   table.name, natural_conditions(table)));
  bind_natural(st, table, row);
  st.bind(static_cast<int>(table.natural_key.size()) + 1, own_id);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

// The twin is deleted only when syncfmt::tombstone_covers_row accepts it against the folder.
bool delete_tombstoned_twin(const db::DbGuard& db, const Source& source,
                            const syncfmt::SyncTable& table, std::string_view twin_id) {
  syncfmt::FolderReader reader = [&source](std::string_view path) { return source.try_read(path); };
  if (!syncfmt::tombstone_covers_row(db, reader, table, twin_id)) return false;
  run(db, fmt::format("DELETE FROM {} WHERE {} = ?1", table.name, table.key_columns[0]), twin_id);
  return true;
}

// Applies only when the folder holds a tombstone file whose id is this twin's and the twin row
// still loads. The twin is snapshotted, and its content_md and pending_additions_md paragraphs are
// merged into the incoming row. The twin is then deleted even when the merge changed nothing, and
// the function returns true.
bool replace_deleted_index_twin(const db::DbGuard& db, const Source& source,
                                const syncfmt::SyncTable& table, std::string_view space_id,
                                std::string_view twin_id, nlohmann::json& row) {
  if (table.key_columns.size() != 1) return false;
  if (!syncfmt::read_own_file(
          [&](std::string_view p) { return source.try_read(p); }, syncfmt::TOMBSTONES_DIR,
          table.name, twin_id,
          [](const std::string& b) { return syncfmt::read_tombstone_file(b).id; }))
    return false;
  nlohmann::json key = nlohmann::json::object();
  key[std::string(table.key_columns[0])] = std::string(twin_id);
  auto twin = syncfmt::load_synced_record(db, table, key);
  if (!twin) return false;
  snapshot_record_quietly(db, space_id, table.name, twin_id, "agent");
  bool changed = false;
  for (const char* column : {"content_md", "pending_additions_md"}) {
    const std::string incoming = text_field_or_empty(row, column);
    std::string merged = merge_paragraphs(incoming, text_field_or_empty(*twin, column));
    if (merged != incoming) {
      row[column] = std::move(merged);
      changed = true;
    }
  }
  if (changed) {
    if (table.ts_column) row[std::string(*table.ts_column)] = core::now_iso();
    const nlohmann::json* version = member(row, "version");
    // Version rule: 5 becomes 6. A missing or non-integer version becomes 2, and so does an
    // unsigned value at or above the int64 maximum.
    std::int64_t next = 2;
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    if (version != nullptr && version->is_number_unsigned()) {
      if (version->get<std::uint64_t>() < static_cast<std::uint64_t>(top))
        next = static_cast<std::int64_t>(version->get<std::uint64_t>()) + 1;
    } else if (version != nullptr && version->is_number_integer()) {
      next = version->get<std::int64_t>() + 1;
    }
    row["version"] = next;
  }
  run(db, fmt::format("DELETE FROM {} WHERE {} = ?1", table.name, table.key_columns[0]), twin_id);
  return true;
}

// The own row is snapshotted first. The incoming row is always merged into the twin. The local row
// is merged too when there is no base, or when either text column differs from the base. The own
// row is then deleted.
void fold_index_into_twin(const db::DbGuard& db, std::string_view space_id,
                          std::string_view twin_id, std::string_view own_id,
                          const nlohmann::json& local, const nlohmann::json& incoming,
                          const std::optional<nlohmann::json>& base) {
  snapshot_record_quietly(db, space_id, "knowledge_indexes", own_id, "agent");
  std::vector<nlohmann::json> rows{incoming};
  const bool local_changed =
      !base ||
      text_field_or_empty(local, "content_md") != text_field_or_empty(*base, "content_md") ||
      text_field_or_empty(local, "pending_additions_md") !=
          text_field_or_empty(*base, "pending_additions_md");
  if (local_changed) rows.push_back(local);
  merge_index_texts(db, space_id, twin_id, rows);
  run(db, "DELETE FROM knowledge_indexes WHERE id = ?1", own_id);
}

// For each readable, in-scope record not already present by id, looks for a local slot with the
// same natural key. The smaller id wins by string comparison. Example: incoming "b1" against local
// "a1" keeps "a1", records b1 → a1 and repoints local references at once. Incoming "a1" against
// local "b1" is returned as a swap for complete_slot_swap.
std::map<std::string, std::string> spine_slot_prepass(const db::DbGuard& db, const Source& source,
                                                      const std::vector<std::string>& paths,
                                                      ImportScope& scope,
                                                      const syncfmt::SyncTable& table,
                                                      const ColumnSet& local_columns,
                                                      ImportReport& report) {
  std::map<std::string, std::string> swaps;
  for (const std::string& path : paths) {
    const std::string bytes = source.read(path);
    syncfmt::Record record;
    try {
      record = syncfmt::read_record_file(bytes);
    } catch (const std::exception&) {
      continue;
    }
    if (!record.row.is_object()) continue;
    if (!record_in_space(scope, db, table, record.row, local_columns)) continue;
    if (syncfmt::load_synced_record(db, table, record.row)) continue;
    auto twin = find_local_by_natural_key(db, table, record.row);
    auto id = syncfmt::record_id_of_row(table.key_columns, record.row);
    if (!twin || !id || *twin == *id) continue;
    if (*id > *twin) {
      // The local id is smaller and wins.
      report.matched_slot_ids[*id] = *twin;
      repoint_slot_references(db, *twin, *id);
    } else {
      swaps[*id] = *twin;
    }
  }
  return swaps;
}

// Moves references from the local twin to the incoming id before deleting the twin and its
// sync_seen entry.
void complete_slot_swap(const db::DbGuard& db, std::string_view incoming_id,
                        std::string_view twin_id, ImportReport& report) {
  repoint_slot_references(db, incoming_id, twin_id);
  run(db, "DELETE FROM spine_slots WHERE id = ?1", twin_id);
  run(db, "DELETE FROM sync_seen WHERE table_name = 'spine_slots' AND record_id = ?1", twin_id);
  report.matched_by_key["spine_slots"] += 1;
}

// Only kb_nodes.spine_slot_id and spine_slots.parent_id are rewritten. An id not in
// matched_slot_ids is left unchanged.
void repoint_slot_ids(std::string_view table, nlohmann::json& row, const ImportReport& report) {
  const char* column = table == "kb_nodes"      ? "spine_slot_id"
                       : table == "spine_slots" ? "parent_id"
                                                : nullptr;
  if (column == nullptr || !row.is_object()) return;
  auto value = str_field(row, column);
  if (!value) return;
  auto mapped = report.matched_slot_ids.find(*value);
  if (mapped != report.matched_slot_ids.end()) row[column] = mapped->second;
}

}  // namespace orvu::syncimport::internal
