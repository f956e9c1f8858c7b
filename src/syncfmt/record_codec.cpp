/*
 * Converts between SQLite rows and JSON row objects and runs the row-level statements on synced
 * tables. Values pass through ColumnValue: column_value reads one from a result column and
 * bind_sql_value binds one. Each statement is assembled from the SyncTable's name, key columns and
 * scope text plus column names checked by check_identifier. check_parameter_count then compares
 * the statement's placeholders with the number of values before any is bound. tombstone_covers_row
 * reads tombstone files through a FolderReader, and restore_case_chats re-links chats listed in
 * deleted_case_chats.
 */
#include "syncfmt/record_codec.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncfmt/target.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

// The same code is passed as both the primary and the extended SQLite code.
[[noreturn]] void database_error(int code, std::string message) {
  throw AppError::database(SqliteError{code, code, std::move(message)});
}

// Column names reach SQL text bare, so only plain identifiers pass: a name from a record file
// can then never change what a statement does.
void check_identifier(std::string_view name) {
  // The name must be non-empty, must not start with a digit, and may hold only ASCII letters,
  // digits and '_'. For example, "created_at" passes, while "2x", "a b" and "a\"b" fail.
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) database_error(SQLITE_ERROR, fmt::format(texts::INVALID_COLUMN_NAME, name));
}

void check_parameter_count(const db::Statement& st, int bound) {
  // A mismatch throws an SQLITE_RANGE database error before anything is bound. For example, a
  // scope using a placeholder the caller did not count fails here.
  const int needed = st.parameter_count();
  if (needed != bound)
    database_error(SQLITE_RANGE, fmt::format(texts::WRONG_PARAMETER_COUNT, bound, needed));
}

const nlohmann::json& member_or_null(const nlohmann::json& row, std::string_view column) {
  // The static null keeps the returned reference valid. A non-object row or a missing member both
  // read as JSON null.
  static const nlohmann::json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(column);
  return it == row.end() ? null_value : *it;
}

std::int64_t time_or_zero(const nlohmann::json* value) {
  // A null pointer, a non-string or an unparsable time all give 0 ms.
  if (value == nullptr || !value->is_string()) return 0;
  return core::parse_time_ms(value->get_ref<const std::string&>()).value_or(0);
}

}  // namespace

// Blob bytes are copied into an owned string, and NULL ends up as SqlNullValue.
ColumnValue column_value(const db::Statement& st, int i) {
  switch (st.column_type(i)) {
    case db::ColumnType::Integer:
      return st.column_int(i);
    case db::ColumnType::Float:
      return st.column_double(i);
    case db::ColumnType::Text:
      return st.column_text(i);
    case db::ColumnType::Blob: {
      const auto bytes = st.column_blob(i);
      return SqlBlob{std::string(bytes.begin(), bytes.end())};
    }
    case db::ColumnType::Null:
      break;
  }
  return SqlNullValue{};
}

void bind_sql_value(db::Statement& st, const ColumnValue& value, int index) {
  // Each ColumnValue alternative goes to its matching bind overload, with text bound as a
  // string_view over the variant's string.
  struct Visitor {
    db::Statement& st;
    int index;
    void operator()(const SqlNullValue&) const { st.bind(index, nullptr); }
    void operator()(std::int64_t v) const { st.bind(index, v); }
    void operator()(double v) const { st.bind(index, v); }
    void operator()(const std::string& v) const { st.bind(index, std::string_view(v)); }
    void operator()(const SqlBlob& v) const {
      st.bind_blob(
          index, std::span(reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()));
    }
  };
  std::visit(Visitor{st, index}, value);
}

nlohmann::json row_to_json(const db::Statement& st) {
  nlohmann::json row = nlohmann::json::object();
  const int n = st.column_count();
  // If two result columns share a name, the later one overwrites the earlier in the object.
  for (int i = 0; i < n; ++i) row[st.column_name(i)] = sql_value_to_json(column_value(st, i));
  return row;
}

std::optional<nlohmann::json> load_synced_record(const db::DbGuard& db, const SyncTable& table,
                                                 const nlohmann::json& row) {
  std::string condition;
  // Key names come from the table spec, and values are bound positionally in the same order. For
  // example, keys {"id"} give "id = ?".
  for (std::string_view key : table.key_columns) {
    if (!condition.empty()) condition += " AND ";
    condition += fmt::format("{} = ?", key);
  }
  db::Statement st(db, fmt::format("SELECT * FROM {} WHERE {}", table.name, condition));
  check_parameter_count(st, static_cast<int>(table.key_columns.size()));
  int index = 0;
  for (std::string_view key : table.key_columns)
    bind_sql_value(st, json_to_sql_value(member_or_null(row, key)), ++index);
  // Only the first result row is read.
  if (!st.step()) return std::nullopt;
  return row_to_json(st);
}

std::uint64_t upsert_record(const db::DbGuard& db, const SyncTable& table,
                            const nlohmann::json& row, std::span<const std::string> columns) {
  std::string names;
  std::string marks;
  std::string updates;
  // names and marks grow together, so the k-th '?' belongs to the k-th column. Key columns are
  // left out of the UPDATE SET list.
  for (const std::string& column : columns) {
    check_identifier(column);
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column;
    marks += '?';
    const bool is_key = std::find(table.key_columns.begin(), table.key_columns.end(), column) !=
                        table.key_columns.end();
    if (!is_key) {
      if (!updates.empty()) updates += ", ";
      // excluded.col is the SQLite upsert name for the value the INSERT tried to write.
      updates += fmt::format("{} = excluded.{}", column, column);
    }
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name, names, marks);
  // A table without upsert gets a plain INSERT with no conflict clause.
  if (table.upsert) {
    const std::string keys = fmt::format("{}", fmt::join(table.key_columns, ", "));
    // For example, columns {id,name} with key id give "ON CONFLICT(id) DO UPDATE SET name =
    // excluded.name", while columns {id} alone give "DO NOTHING".
    if (updates.empty())
      sql += fmt::format(" ON CONFLICT({}) DO NOTHING", keys);
    else
      sql += fmt::format(" ON CONFLICT({}) DO UPDATE SET {}", keys, updates);
  }
  db::Statement st(db, sql);
  check_parameter_count(st, static_cast<int>(columns.size()));
  int index = 0;
  for (const std::string& column : columns)
    bind_sql_value(st, json_to_sql_value(member_or_null(row, column)), ++index);
  return st.run();
}

bool row_in_scope(const db::DbGuard& db, const SyncTable& table, const nlohmann::json& row,
                  const std::set<std::string, std::less<>>& local_columns,
                  std::string_view space_id) {
  std::vector<const std::string*> kept;  // the set is already in byte order
  // A plain substring search of the scope text, so a column whose name occurs inside a longer word
  // is fed in too.
  for (const std::string& column : local_columns)
    if (table.scope.find(column) != std::string_view::npos) kept.push_back(&column);
  if (kept.empty()) return false;
  std::string items;
  for (size_t i = 0; i < kept.size(); ++i) {
    check_identifier(*kept[i]);
    if (i > 0) items += ", ";
    // Numbering starts at 2 because ?1 is the space id used by the scope. For example, kept
    // {owner_id, space_id} gives "?2 AS \"owner_id\", ?3 AS \"space_id\"".
    items += fmt::format("?{} AS \"{}\"", i + 2, *kept[i]);
  }
  // The one-row derived table is aliased with the table's name, so scope references written as
  // table.column resolve against it. COALESCE turns a NULL scope into 0.
  db::Statement st(db, fmt::format("SELECT EXISTS(SELECT 1 FROM (SELECT {}) AS {} WHERE "
                                   "COALESCE(({}), 0))",
                                   items, table.name, table.scope));
  check_parameter_count(st, static_cast<int>(kept.size()) + 1);
  st.bind(1, space_id);
  for (size_t i = 0; i < kept.size(); ++i)
    bind_sql_value(st, json_to_sql_value(member_or_null(row, *kept[i])), static_cast<int>(i) + 2);
  return st.step() && st.column_int(0) != 0;
}

bool key_row_in_scope(const db::DbGuard& db, const SyncTable& table, std::string_view space_id,
                      std::span<const ColumnValue> key_values, bool inside) {
  std::string condition;
  int number = 2;
  for (std::string_view key : table.key_columns) {
    if (!condition.empty()) condition += " AND ";
    // Key placeholders start at ?2, after the space id at ?1.
    condition += fmt::format("{} = ?{}", key, number++);
  }
  // With inside false the test is NOT COALESCE(scope, 0), so a NULL scope becomes NOT 0 and the
  // row counts as outside.
  db::Statement st(db, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} AND {}COALESCE(({}), "
                                   "0))",
                                   table.name, condition, inside ? "" : "NOT ", table.scope));
  // key_values must match the key columns in number, or the count check throws.
  check_parameter_count(st, static_cast<int>(key_values.size()) + 1);
  st.bind(1, space_id);
  int index = 1;
  for (const ColumnValue& v : key_values) bind_sql_value(st, v, ++index);
  return st.step() && st.column_int(0) != 0;
}

FolderReader folder_reader(std::filesystem::path root) {
  // The target sits behind a shared_ptr, so every copy of the std::function shares it and it lives
  // while any copy does.
  return [target = std::make_shared<FolderTarget>(std::move(root))](std::string_view path) {
    return target->read_file(path);
  };
}

bool tombstone_covers_row(const db::DbGuard& db, const FolderReader& read, const SyncTable& table,
                          std::string_view record_id) {
  const auto own = read_own_file(read, TOMBSTONES_DIR, table.name, record_id,
                                 [](const std::string& b) { return read_tombstone_file(b).id; });
  if (!own) return false;
  Tombstone tomb;
  // A tombstone file that fails to parse means not covered, instead of an error.
  try {
    tomb = read_tombstone_file(own->bytes);
  } catch (const AppError&) {
    return false;
  }
  if (tomb.table != table.name || tomb.id != record_id || table.key_columns.size() != 1)
    return false;
  nlohmann::json key = nlohmann::json::object();
  // The key object holds only the single key column, which is all load_synced_record binds.
  key[std::string(table.key_columns[0])] = std::string(record_id);
  const auto local = load_synced_record(db, table, key);
  if (!local) return false;
  if (!table.ts_column) return true;
  auto it = local->find(*table.ts_column);
  // A missing or unparsable timestamp counts as 0 ms on either side. For example, a row at 1000 ms
  // is covered by a deletion at 1000 ms and not by one at 999 ms.
  const std::int64_t row_ms = time_or_zero(it == local->end() ? nullptr : &*it);
  const std::int64_t deleted_ms = core::parse_time_ms(tomb.deleted_at).value_or(0);
  return row_ms <= deleted_ms;
}

bool tombstone_covers_row(const db::DbGuard& db, const std::filesystem::path& root,
                          const SyncTable& table, std::string_view record_id) {
  return tombstone_covers_row(db, folder_reader(root), table, record_id);
}

std::vector<SyncedReference> synced_references(const db::DbGuard& db, std::string_view table) {
  check_identifier(table);
  db::Statement st(db, fmt::format("PRAGMA foreign_key_list({})", table));
  std::vector<SyncedReference> out;
  while (st.step()) {
    std::string target = st.column_text(2);
    // Foreign keys pointing at tables outside the synced set are dropped.
    if (synced_table_spec(target) == nullptr) continue;
    out.push_back({std::move(target), st.column_text(3),
                   st.column_optional_text(4).value_or(std::string("id"))});
  }
  return out;
}

bool find_parent_id_column(std::span<const std::string> columns) {
  return std::find(columns.begin(), columns.end(), "parent_id") != columns.end();
}

void restore_case_chats(const db::DbGuard& db, std::string_view case_id) {
  const auto columns = db::table_columns(db, "chat_sessions");
  // Without the investigation_id column there is nothing to re-link.
  if (std::find(columns.begin(), columns.end(), "investigation_id") == columns.end()) return;
  {
    db::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM investigations WHERE id = ?1)");
    exists.bind(1, case_id);
    // A case that does not exist leaves its recorded chats and their records untouched.
    if (!exists.step() || exists.column_int(0) == 0) return;
  }
  // Only chats still unbound are re-linked, with updated_at set to now.
  db::Statement bind(db,
                     "UPDATE chat_sessions SET investigation_id = ?1, updated_at = ?2\n         "
                     "WHERE investigation_id IS NULL AND id IN (SELECT chat_id FROM "
                     "deleted_case_chats WHERE case_id = ?1)");
  bind.bind_all(case_id, core::now_iso());
  bind.run();
  // Every record of the case is forgotten, including chats left alone because another case had
  // taken them.
  db::Statement forget(db, "DELETE FROM deleted_case_chats WHERE case_id = ?1");
  forget.bind(1, case_id);
  forget.run();
}

}  // namespace orvu::syncfmt
