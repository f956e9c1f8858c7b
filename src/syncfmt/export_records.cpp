/*
 * Writes a space's rows as record files into the sync target, after pruning old empty document
 * slots, then hands off to the tombstone, restore and move steps. For each row, export_table reads
 * the stored record file at most once, applies one table rule, and writes only when neither the
 * bytes nor the synced columns match. Paths, seen marks, files to copy and missing files collect
 * in the report for the later stages. The machine file is written last.
 */
#include "syncfmt/export_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/internal/export_steps.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// A slot made for a document and left without knowledge is pruned once it is this old.
constexpr std::int64_t SLOT_PRUNE_AGE_MS = 87'000'000;
// Deleting a slot can leave its parent childless and so a candidate next round; each round removes
// one layer, at most eight layers in all. 87,000,000 ms is a little over 24 hours.
constexpr int SLOT_PRUNE_ROUNDS = 8;

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void prune_document_slots(const db::DbGuard& db, const ExportContext& ctx, ExportReport& report) {
  // The cutoff is fixed once, so every round judges slots against the same moment.
  const std::int64_t cutoff = core::now_ms() - SLOT_PRUNE_AGE_MS;
  for (int round = 0; round < SLOT_PRUNE_ROUNDS; ++round) {
    struct Slot {
      std::string id, equipment_key;
    };
    std::vector<Slot> kept;
    {
      db::Statement st(db,
                       "SELECT s.id, s.equipment_key, s.created_at FROM spine_slots s WHERE "
                       "s.org_id = ?1 AND s.origin = 'document' AND NOT EXISTS (SELECT 1 FROM "
                       "kb_nodes n WHERE n.spine_slot_id = s.id) AND NOT EXISTS (SELECT 1 FROM "
                       "spine_slots c WHERE c.parent_id = s.id)");
      st.bind(1, ctx.space_id);
      while (st.step()) {
        const auto created = core::parse_time_ms(st.column_text(2));
        // A created_at that cannot be parsed counts as old, so that slot is pruned too.
        if (!created || *created < cutoff) kept.push_back({st.column_text(0), st.column_text(1)});
      }
    }
    // A round that finds nothing ends the pruning early.
    if (kept.empty()) return;
    for (const Slot& slot : kept) {
      db::Statement del(db, "DELETE FROM spine_slots WHERE id = ?1");
      del.bind(1, slot.id);
      del.run();
      nlohmann::ordered_json op;
      op["id"] = slot.id;
      op["type"] = "remove";
      db::Statement log(db,
                        "INSERT INTO spine_ops_log (id, org_id, equipment_key, op, source, "
                        "applied, created_at) VALUES (?1, ?2, ?3, ?4, 'sync-prune', 1, ?5)");
      log.bind_all(core::new_uuid_v4(), ctx.space_id, slot.equipment_key, op.dump(),
                   core::now_iso());
      log.run();
      ++report.slots_pruned;
    }
  }
}

// A missing key yields a shared static null, so a column absent from the stored row compares as if
// it held null.
const nlohmann::json& member_or_null(const nlohmann::json& row, const std::string& key) {
  static const nlohmann::json null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// knowledge_indexes: a stored twin under another natural key with the same content stays as it
// is (the import folds twins).
bool same_index_under_other_key(const SyncTable& table, const nlohmann::json& row,
                                const std::optional<Record>& stored) {
  // True only when a stored record exists, a natural-key column differs in presence or value, and
  // each other non-local column also in the stored row compares equal. Example: key (a, 1) against
  // stored (a, 2) with the same content gives true, and the row is not written.
  if (!stored) return false;
  bool key_differs = false;
  for (std::string_view k : table.natural_key) {
    const std::string key(k);
    auto a = row.find(key);
    auto b = stored->row.find(key);
    if ((a == row.end()) != (b == stored->row.end()) ||
        (a != row.end() && !sync_values_equal(*a, *b)))
      key_differs = true;
  }
  if (!key_differs) return false;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (contains(table.natural_key, it.key()) || contains(table.local_columns, it.key())) continue;
    auto s = stored->row.find(it.key());
    if (s != stored->row.end() && !sync_values_equal(*it, *s)) return false;
  }
  return true;
}

// A found file rewrites file_path to the bare file name and is queued for copying. Otherwise it is
// listed as missing under its filename column, or its id when that is absent or not a string.
void document_rule(const ExportContext& ctx, const std::string& id, nlohmann::json& row,
                   ExportReport& report) {
  if (auto found = find_document_file(ctx.app_data_dir, row)) {
    const std::string name = found->filename().string();
    row["file_path"] = name;
    report.document_queue.push_back({id, *found, name});
    return;
  }
  auto filename = row.find("filename");
  report.missing_files.push_back(
      fmt::format("documents/{}", filename != row.end() && filename->is_string()
                                      ? filename->get_ref<const std::string&>()
                                      : id));
}

// An investigation_id not found in this space moves into space_case_id. When the row has no
// space_id, the stored record's space_id is kept, and its space_case_id too if no investigation
// remains. The stored file is read only on that path.
void chat_session_rule(const db::DbGuard& db, const ExportContext& ctx, nlohmann::json& row,
                       const std::function<const std::optional<Record>&()>& stored) {
  auto inv = row.find("investigation_id");
  if (inv != row.end() && inv->is_string()) {
    db::Statement st(db,
                     "SELECT EXISTS(SELECT 1 FROM investigations WHERE id = ?1 AND org_id = ?2)");
    st.bind_all(inv->get_ref<const std::string&>(), ctx.space_id);
    if (!(st.step() && st.column_int(0) != 0)) {
      row["space_case_id"] = *inv;
      row["investigation_id"] = nullptr;
    }
  }
  auto space = row.find("space_id");
  if (space != row.end() && !space->is_null()) return;
  const auto& s = stored();
  if (!s) return;
  auto stored_space = s->row.find("space_id");
  if (stored_space == s->row.end() || !stored_space->is_string()) return;
  row["space_id"] = *stored_space;
  auto now_inv = row.find("investigation_id");
  auto stored_case = s->row.find("space_case_id");
  if ((now_inv == row.end() || now_inv->is_null()) && stored_case != s->row.end() &&
      stored_case->is_string())
    row["space_case_id"] = *stored_case;
}

std::map<std::string, std::string> distinct_record_paths(const db::DbGuard& db,
                                                         const ExportContext& ctx,
                                                         const SyncTable& table) {
  std::vector<std::string_view> keys(table.key_columns.begin(), table.key_columns.end());
  db::Statement st(db, fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(keys, ", "), table.name,
                                   table.scope));
  // The scope clause must use ?1 for the space id.
  st.bind(1, ctx.space_id);
  std::vector<std::string> ids;
  while (st.step())
    if (auto id = record_id_of_row(table.key_columns, row_to_json(st)))
      ids.push_back(std::move(*id));
  return distinct_paths(RECORDS_DIR, table.name, std::move(ids));
}

void export_table(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                  const SyncTable& table, ExportReport& report) {
  const std::map<std::string, std::string> distinct = distinct_record_paths(db, ctx, table);
  db::Statement st(db, fmt::format("SELECT * FROM {} WHERE {}", table.name, table.scope));
  st.bind(1, ctx.space_id);
  std::uint64_t count = 0;
  // Only a local column other than file_path or storage_path makes stored local values worth
  // carrying into a rewrite.
  const bool keeps_local_values =
      std::any_of(table.local_columns.begin(), table.local_columns.end(),
                  [](std::string_view c) { return c != "file_path" && c != "storage_path"; });
  while (st.step()) {
    nlohmann::json row = row_to_json(st);
    const auto id = record_id_of_row(table.key_columns, row);
    if (!id) continue;
    const auto ts = json_str_field(row, table.ts_column);
    const auto named = distinct.find(*id);
    const std::string path = named != distinct.end() ? named->second : record_path(table.name, *id);

    // The stored file is read, and parsed, at most once per record.
    std::optional<std::optional<std::string>> stored_bytes;
    // The outer optional says whether the file was read yet, the inner whether it exists, so a
    // missing file is also looked up once.
    auto bytes_held = [&]() -> const std::optional<std::string>& {
      if (!stored_bytes) stored_bytes = target.read_file(path);
      return *stored_bytes;
    };
    bool stored_read = false;
    std::optional<Record> stored_file;
    auto stored = [&]() -> const std::optional<Record>& {
      if (!stored_read) {
        stored_read = true;
        if (const auto& b = bytes_held()) {
          try {
            stored_file = read_record_file(*b);
          } catch (const AppError&) {
            // A file that does not parse counts as absent.
          }
        }
      }
      return stored_file;
    };

    bool unchanged = false;
    // One rule applies per table, in this order; only the index-twin rule can settle "unchanged"
    // before any bytes are built.
    if (table.index_twins) {
      unchanged = same_index_under_other_key(table, row, stored());
    } else if (table.document_file) {
      document_rule(ctx, *id, row, report);
    } else if (table.case_chat) {
      chat_session_rule(db, ctx, row, stored);
    }

    std::string bytes;
    if (!unchanged) {
      // The steady state: the file holds exactly what would be written, so the row is the same
      // in every column and nothing needs parsing.
      bytes = write_record_file({std::string(table.name), *id, ts, ctx.machine.id, row});
      unchanged = bytes_held() && *bytes_held() == bytes;
    }
    // Every non-local column of the row must equal the stored one. A file last written by another
    // machine carries that machine's id and so differs in bytes, but is left alone when these
    // columns agree.
    if (!unchanged && stored()) {
      unchanged = true;
      for (auto it = row.begin(); it != row.end() && unchanged; ++it) {
        if (contains(table.local_columns, it.key())) continue;
        unchanged = sync_values_equal(*it, member_or_null(stored()->row, it.key()));
      }
    }
    if (!unchanged) {
      // A rewrite keeps the stored file's local values, not this machine's; otherwise the bytes
      // built for the steady-state check are written.
      if (keeps_local_values && stored()) {
        for (std::string_view c : table.local_columns) {
          if (c == "file_path" || c == "storage_path") continue;
          auto s = stored()->row.find(c);
          if (s != stored()->row.end()) row[std::string(c)] = *s;
        }
        bytes =
            write_record_file({std::string(table.name), *id, ts, ctx.machine.id, std::move(row)});
      }
      target.write_file(path, bytes);
      report.bytes += bytes.size();
    }
    // Unchanged records are still marked as written, so they never count as stale.
    report.written_records.insert(path);
    if (ts) report.seen_marks.push_back({std::string(table.name), *id, *ts});
    ++count;
  }
  report.per_table[std::string(table.name)] = count;
  report.records += count;
}

}  // namespace

ExportReport export_records(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx) {
  ExportReport report;
  prune_document_slots(db, ctx, report);
  // The start time is taken after pruning, so measuring from it leaves the pruning out.
  report.started = std::chrono::steady_clock::now();
  report.exported_at = core::now_iso();

  for (std::size_t i = 0; i < SYNC_TABLES.size(); ++i) {
    const SyncTable& table = SYNC_TABLES[i];
    if (!table_included(table, ctx.include)) continue;
    // Progress counts over all sync tables, so skipped tables leave gaps.
    ctx.report(fmt::format("records:{}", table.name), i, SYNC_TABLES.size());
    export_table(db, target, ctx, table, report);
  }
  // A fresh repository gets no tombstones; restores and moves are always exported.
  if (!ctx.fresh_repository()) internal::export_tombstones(db, target, ctx, report);
  internal::export_restores(db, target, ctx, report);
  internal::export_moves(db, target, ctx, report);

  // Attachments are queued, in id order, only when chats and attachments are both included.
  if (ctx.include.chats && ctx.include.attachments) {
    db::Statement st(db,
                     "SELECT session_id, id FROM chat_attachments WHERE session_id IN (SELECT id "
                     "FROM chat_sessions WHERE org_id = ?1) ORDER BY id");
    st.bind(1, ctx.space_id);
    while (st.step()) report.attachment_queue.push_back({st.column_text(0), st.column_text(1)});
  }
  report.workspace_key = db::workspace_scope_key(db, ctx.space_id);
  // Earlier workspace paths are loaded only when stale files are to be removed.
  if (ctx.removes_stale()) {
    db::Statement st(db, "SELECT record_id FROM sync_seen WHERE table_name = ?1");
    st.bind(1, report.workspace_key);
    while (st.step()) report.known_workspace_paths.push_back(st.column_text(0));
  }
  target.write_file(
      machine_path(ctx.machine.id),
      write_machine_file({ctx.app_version, ctx.machine.id, report.exported_at, ctx.machine.name}));
  return report;
}

}  // namespace orvu::syncfmt
