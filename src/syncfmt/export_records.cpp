#include "syncfmt/export_records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/safe_names.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// A slot made for a document and left without knowledge is pruned once it is this old.
constexpr std::int64_t SLOT_PRUNE_AGE_MS = 87'000'000;
constexpr int SLOT_PRUNE_ROUNDS = 8;

// A row of the space, or of no space when the space is the personal one; {0} is the alias.
std::string space_condition(std::string_view alias) {
  return fmt::format(
      "({0}.space_id = ?1 OR ({0}.space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations "
      "o_ WHERE o_.id = ?1 AND o_.kind = 'team')))",
      alias);
}

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string required_text(const db::Statement& st, int i) {
  if (st.column_is_null(i))
    throw AppError::database(
        SqliteError{20, 20, fmt::format(fmt::runtime(texts::NULL_COLUMN), i, st.column_name(i))});
  return st.column_text(i);
}

void prune_document_slots(const db::DbGuard& db, const ExportContext& ctx, ExportReport& report) {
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
        if (!created || *created < cutoff) kept.push_back({st.column_text(0), st.column_text(1)});
      }
    }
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

const nlohmann::json& member_or_null(const nlohmann::json& row, const std::string& key) {
  static const nlohmann::json null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// knowledge_indexes: a stored twin under another natural key with the same content stays as it
// is (the import folds twins).
bool same_index_under_other_key(const SyncTable& table, const nlohmann::json& row,
                                const std::optional<Record>& stored) {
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

void export_table(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                  const SyncTable& table, ExportReport& report) {
  db::Statement st(db, fmt::format("SELECT * FROM {} WHERE {}", table.name, table.scope));
  st.bind(1, ctx.space_id);
  std::uint64_t count = 0;
  const bool keeps_local_values =
      std::any_of(table.local_columns.begin(), table.local_columns.end(),
                  [](std::string_view c) { return c != "file_path" && c != "storage_path"; });
  while (st.step()) {
    nlohmann::json row = row_to_json(st);
    const auto id = record_id_of_row(table.key_columns, row);
    if (!id) continue;
    const auto ts = json_str_field(row, table.ts_column);
    const std::string path = record_path(table.name, *id);

    // The stored file is read, and parsed, at most once per record.
    std::optional<std::optional<std::string>> stored_bytes;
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
    if (table.name == "knowledge_indexes") {
      unchanged = same_index_under_other_key(table, row, stored());
    } else if (table.name == "kb_documents") {
      document_rule(ctx, *id, row, report);
    } else if (table.name == "chat_sessions") {
      chat_session_rule(db, ctx, row, stored);
    }

    std::string bytes;
    if (!unchanged) {
      // The steady state: the file holds exactly what would be written, so the row is the same
      // in every column and nothing needs parsing.
      bytes = write_record_file({std::string(table.name), *id, ts, ctx.machine.id, row});
      unchanged = bytes_held() && *bytes_held() == bytes;
    }
    if (!unchanged && stored()) {
      unchanged = true;
      for (auto it = row.begin(); it != row.end() && unchanged; ++it) {
        if (contains(table.local_columns, it.key())) continue;
        unchanged = sync_values_equal(*it, member_or_null(stored()->row, it.key()));
      }
    }
    if (!unchanged) {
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
    report.written_records.insert(path);
    if (ts) report.seen_marks.push_back({std::string(table.name), *id, *ts});
    ++count;
  }
  report.per_table[std::string(table.name)] = count;
  report.records += count;
}

void export_tombstones(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                       ExportReport& report) {
  const std::string sql = fmt::format(
      "SELECT t.table_name, t.record_id, t.deleted_at, t.machine_id, ((t.carried = 1 AND {}) OR "
      "EXISTS (SELECT 1 FROM sync_seen s WHERE s.table_name = t.table_name AND s.record_id = "
      "t.record_id AND {}) OR (t.table_name = 'investigation_links' AND EXISTS (SELECT 1 FROM "
      "investigations i WHERE i.org_id = ?1 AND substr(t.record_id, 1, length(i.id) + 1) = i.id "
      "|| '|'))) FROM sync_tombstones t WHERE t.space_id IS NULL OR t.space_id = ?1 ORDER BY "
      "t.table_name, t.record_id",
      space_condition("t"), space_condition("s"));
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
    if (synced_table_spec(table) == nullptr) continue;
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

bool inside(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  for (auto it = p.begin(); b != base.end(); ++it, ++b)
    if (it == p.end() || *it != *b) return false;
  return true;
}

int kind_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_unsigned:
      return 2;
    case T::number_integer:
      return v.get<std::int64_t>() < 0 ? 3 : 2;
    default:
      return static_cast<int>(v.type()) + 10;
  }
}

}  // namespace

bool sync_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (kind_of(a) != kind_of(b)) return false;
  using T = nlohmann::json::value_t;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !sync_values_equal(*it, *o)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sync_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.type() == T::number_float) return a.get<double>() == b.get<double>();
  return a == b;  // same kind: integers by value, strings by bytes, booleans, null
}

std::optional<fs::path> find_document_file(const fs::path& app_data_dir,
                                           const nlohmann::json& row) {
  std::vector<fs::path> candidates;
  const auto file_path = json_str_field(row, "file_path");
  if (file_path && !file_path->empty()) {
    candidates.emplace_back(*file_path);
    const std::string_view name = path_file_name(*file_path);
    if (core::is_plain_name(name)) candidates.push_back(app_data_dir / LOCAL_DOCUMENTS_DIR / name);
  }
  if (const auto filename = json_str_field(row, "filename");
      filename && core::is_plain_name(*filename))
    candidates.push_back(app_data_dir / LOCAL_DOCUMENTS_DIR / *filename);

  char* base_real = ::realpath(app_data_dir.c_str(), nullptr);
  if (base_real == nullptr) return std::nullopt;
  const fs::path base(base_real);
  std::free(base_real);
  for (const fs::path& c : candidates) {
    if (c.filename().empty() || !c.is_absolute()) continue;
    char* real = ::realpath(c.c_str(), nullptr);
    if (real == nullptr) continue;
    const fs::path resolved(real);
    std::free(real);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && inside(resolved, base))
      return c;
  }
  return std::nullopt;
}

ExportReport export_records(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx) {
  ExportReport report;
  prune_document_slots(db, ctx, report);
  report.started = std::chrono::steady_clock::now();
  report.exported_at = core::now_iso();

  for (std::size_t i = 0; i < SYNC_TABLES.size(); ++i) {
    const SyncTable& table = SYNC_TABLES[i];
    if (!table_included(table.name, ctx.include)) continue;
    ctx.report(fmt::format("records:{}", table.name), i, SYNC_TABLES.size());
    export_table(db, target, ctx, table, report);
  }
  if (!ctx.fresh_repository) export_tombstones(db, target, ctx, report);
  export_restores(db, target, ctx, report);
  export_moves(db, target, ctx, report);

  if (ctx.include.chats && ctx.include.attachments) {
    db::Statement st(db,
                     "SELECT session_id, id FROM chat_attachments WHERE session_id IN (SELECT id "
                     "FROM chat_sessions WHERE org_id = ?1) ORDER BY id");
    st.bind(1, ctx.space_id);
    while (st.step()) report.attachment_queue.push_back({st.column_text(0), st.column_text(1)});
  }
  report.workspace_key = db::workspace_scope_key(db, ctx.space_id);
  if (ctx.remove_stale) {
    db::Statement st(db, "SELECT record_id FROM sync_seen WHERE table_name = ?1");
    st.bind(1, report.workspace_key);
    while (st.step()) report.known_workspace_paths.push_back(st.column_text(0));
  }
  target.write_file(
      machine_path(ctx.machine.id),
      write_machine_file({ctx.app_version, ctx.machine.id, report.exported_at, ctx.machine.name}));
  return report;
}

bool table_included(std::string_view table, const IncludeFlags& include) {
  if (table == "chat_attachments") return include.chats && include.attachments;
  if (table.starts_with("chat_")) return include.chats;
  return true;
}

}  // namespace orvu::syncfmt
