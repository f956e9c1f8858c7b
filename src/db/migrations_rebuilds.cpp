// The compound migration steps: each reads the stored CREATE text or the rows first and changes
// something only while the old shape or the duplicates are still there.
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/holder.hpp"
#include "db/migrations.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"

namespace orvu::db {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

// All-whitespace or empty text gives an empty view.
std::string_view trim_end(std::string_view text) {
  size_t last = text.find_last_not_of(WHITE_SPACE);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  size_t first = text.find_first_not_of(WHITE_SPACE);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// Any value that is not a string, such as NULL, becomes an empty string.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

void rollback_quietly(const DbGuard& connection) {
  try {
    execute_plain(connection, "ROLLBACK");
  } catch (const AppError&) {
    // SQLite may have ended the transaction itself.
  }
}

// Runs work inside BEGIN DEFERRED ... COMMIT, rolled back on any failure.
template <class Work>
void in_transaction(const DbGuard& connection, Work&& work) {
  // After the rollback attempt, the original exception is rethrown to the caller.
  execute_plain(connection, "BEGIN DEFERRED");
  try {
    work();
    execute_plain(connection, "COMMIT");
  } catch (...) {
    rollback_quietly(connection);
    throw;
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. Example: replacing " with "" in a"b gives a""b, and the next search
  // starts at index 3.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// These are exact substrings of the stored CREATE text. Text laid out differently does not match,
// and the table is then left as it is.
constexpr std::string_view SYSTEM_INDEXES_BLIND = "equipment_key TEXT NOT NULL UNIQUE";
constexpr std::string_view KNOWLEDGE_INDEXES_BLIND = "UNIQUE(equipment_key, index_key)";

// The constraint goes together with the comma that separated it from the column before.
std::string without_table_constraint(const std::string& create_sql, size_t at) {
  // Example: "x TEXT,\n  UNIQUE(equipment_key, index_key)\n)" keeps "x TEXT" after the comma is
  // dropped, then appends "\n)". The skipped length is that of KNOWLEDGE_INDEXES_BLIND, so this
  // helper fits only that constraint.
  std::string_view before = trim_end(std::string_view(create_sql).substr(0, at));
  if (!before.empty() && before.back() == ',') before.remove_suffix(1);
  return std::string(before) + create_sql.substr(at + KNOWLEDGE_INDEXES_BLIND.size());
}

struct IndexRow {
  std::string id;
  std::string content;
  std::string pending;
};

// Merges the older rows' texts into the newest one's; a text already contained is not repeated.
void fold_into(IndexRow& kept, const IndexRow& other) {
  // The other row's content is trimmed and appended with a blank line between, unless it is
  // already a substring of the kept content. Example: kept "A" plus other "B" gives "A\n\nB". Kept
  // "A" plus other "A" stays "A".
  std::string_view content = trim(other.content);
  if (!content.empty() && kept.content.find(content) == std::string::npos)
    kept.content = std::string(trim(fmt::format("{}\n\n{}", trim_end(kept.content), content)));
  // Non-blank pending text is always appended, even when it repeats text already kept. The other
  // row's pending text is taken untrimmed.
  if (!trim(other.pending).empty()) {
    if (!trim(kept.pending).empty())
      kept.pending = fmt::format("{}\n\n{}", trim_end(kept.pending), other.pending);
    else
      kept.pending = other.pending;
  }
}

// Folds one group in its own transaction; returns the number of rows removed.
std::uint64_t fold_group(const DbGuard& connection, const nlohmann::json& group) {
  // The rows come newest first, so rows[0] is the row that is kept and every later row is folded
  // into it.
  Rows rows = query_rows(connection,
                         "SELECT id, content_md, coalesce(pending_additions_md, '') "
                         "FROM knowledge_indexes WHERE org_id = ?1 AND equipment_key = ?2 AND "
                         "index_key = ?3 ORDER BY updated_at DESC, rowid DESC",
                         {group[0], group[1], group[2]});
  // The group may have no rows left by the time it is read. In that case nothing is written.
  if (rows.empty()) return 0;
  IndexRow kept{text_of(rows[0][0]), text_of(rows[0][1]), text_of(rows[0][2])};
  for (size_t i = 1; i < rows.size(); ++i)
    fold_into(kept, IndexRow{text_of(rows[i][0]), text_of(rows[i][1]), text_of(rows[i][2])});
  std::uint64_t removed = 0;
  // The update of the kept row and the deletes of the others commit together or not at all. On
  // failure the exception leaves before any count is returned.
  in_transaction(connection, [&] {
    run_statement(connection,
                  "UPDATE knowledge_indexes SET content_md = ?1, pending_additions_md = ?2, "
                  "version = version + 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                  "WHERE id = ?3",
                  {kept.content, kept.pending, kept.id});
    for (size_t i = 1; i < rows.size(); ++i) {
      run_statement(connection, "DELETE FROM knowledge_indexes WHERE id = ?1", {rows[i][0]});
      ++removed;
    }
  });
  return removed;
}

bool index_exists(const DbGuard& connection, std::string_view name) {
  return !query_rows(connection, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1",
                     {std::string(name)})
              .empty();
}

constexpr std::string_view SYNC_LOG_SCRIPT =
    "BEGIN;\n"
    "CREATE TABLE sync_log_new (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK(kind IN ('export', 'import', 'sync')),\n"
    "  path TEXT,\n"
    "  peer_machine TEXT,\n"
    "  report_json TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
    "  space_id TEXT\n"
    ");\n"
    "INSERT INTO sync_log_new (id, kind, path, peer_machine, report_json, created_at, space_id)\n"
    "  SELECT id, kind, path, peer_machine, report_json, created_at, space_id FROM sync_log;\n"
    "DROP TABLE sync_log;\n"
    "ALTER TABLE sync_log_new RENAME TO sync_log;\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_log_created ON sync_log(created_at);\n"
    "COMMIT;";

}  // namespace

// Returns nullopt when the table does not exist or its stored sql is not text.
std::optional<std::string> stored_create_sql(const DbGuard& connection, std::string_view table) {
  Rows rows =
      query_rows(connection, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
                 {std::string(table)});
  if (rows.empty() || rows[0].empty() || !rows[0][0].is_string()) return std::nullopt;
  return rows[0][0].get<std::string>();
}

void rebuild_table(const DbGuard& connection, std::string_view table, std::string_view create_sql) {
  // A leftover table with the temporary name is dropped inside the batch before the new one is
  // created.
  const std::string temporary = fmt::format("{}__rebuild", table);
  const std::string prefix = fmt::format("CREATE TABLE {}", table);
  if (!create_sql.starts_with(prefix))
    throw AppError::other(
        fmt::format("{}: the stored CREATE does not start with `{}`", table, prefix));
  // rest is everything after the table's name, i.e. the column and constraint list.
  const std::string_view rest = create_sql.substr(prefix.size());

  std::string names;
  // The copied columns are the current table's columns, quoted with inner quotes doubled.
  // create_sql must define every one of them, or the INSERT fails and the whole rebuild rolls
  // back.
  for (const std::string& column : table_columns(connection, table)) {
    if (!names.empty()) names += ", ";
    names += fmt::format("\"{}\"", replace_all(column, "\"", "\"\""));
  }
  in_transaction(connection, [&] {
    run_sql_batch(connection, fmt::format("DROP TABLE IF EXISTS {0};\n"
                                          "CREATE TABLE {0}{1};\n"
                                          "INSERT INTO {0} ({2}) SELECT {2} FROM {3};\n"
                                          "DROP TABLE {3};\n"
                                          "ALTER TABLE {0} RENAME TO {3};",
                                          temporary, rest, names, table));
  });
}

void drop_account_blind_unique() {
  const std::vector<std::string> rebuilt = run_with_database([](const DbGuard& connection) {
    std::vector<std::string> done;
    if (auto sql = stored_create_sql(connection, "system_indexes");
        sql && sql->find(SYSTEM_INDEXES_BLIND) != std::string::npos) {
      // For system_indexes, removing UNIQUE from the column definition is enough.
      // knowledge_indexes loses a whole table constraint instead.
      rebuild_table(connection, "system_indexes",
                    replace_all(*sql, SYSTEM_INDEXES_BLIND, "equipment_key TEXT NOT NULL"));
      done.emplace_back("system_indexes");
    }
    if (auto sql = stored_create_sql(connection, "knowledge_indexes")) {
      if (size_t at = sql->find(KNOWLEDGE_INDEXES_BLIND); at != std::string::npos) {
        rebuild_table(connection, "knowledge_indexes", without_table_constraint(*sql, at));
        done.emplace_back("knowledge_indexes");
      }
    }
    // Dropping a table took its indexes and triggers with it.
    if (!done.empty()) run_sql_batch(connection, SCHEMA_SQL);
    return done;
  });
  // A log line is written only when at least one table was rebuilt.
  if (!rebuilt.empty())
    log::info(log::TARGET_SEED, "Migration: rebuilt {} without an account-blind UNIQUE",
              fmt::join(rebuilt, ", "));
}

void copy_root_knowledge_indexes() {
  run_with_database([](const DbGuard& connection) {
    // A root row counts only in its own space: the same machine key may have a root elsewhere.
    Rows missing = query_rows(
        connection,
        "SELECT si.id, EXISTS (SELECT 1 FROM knowledge_indexes taken WHERE taken.id = si.id) "
        "FROM system_indexes si WHERE NOT EXISTS ( SELECT 1 FROM knowledge_indexes ki "
        "WHERE ki.org_id = si.org_id AND ki.equipment_key = si.equipment_key AND "
        "ki.index_key = 'root' )",
        {});
    for (const auto& row : missing) {
      const std::string id = text_of(row[0]);
      // The comparison is between the JSON cell and the integer 1.
      if (row[1] == 1) {
        log::warn(log::TARGET_SEED,
                  "Migration knowledge_indexes root copy: system index {} skipped, its id is "
                  "already used by another knowledge index",
                  id);
        continue;
      }
      // One row at a time, so that a row that cannot be copied holds back no other.
      try {
        // The copy becomes the space's root: index_key 'root', no parent, and both title and
        // display_name taken from the system index's display_name.
        run_statement(connection,
                      "INSERT INTO knowledge_indexes (id, org_id, equipment_key, index_key, "
                      "parent_key, title, display_name, content_md, version, pinned_sections, "
                      "stale, updated_at, created_at) SELECT si.id, si.org_id, si.equipment_key, "
                      "'root', NULL, si.display_name, si.display_name, si.content_md, "
                      "si.version, si.pinned_sections, si.stale, si.updated_at, si.created_at "
                      "FROM system_indexes si WHERE si.id = ?1",
                      {id});
      } catch (const AppError& e) {
        log::error(log::TARGET_SEED, "Migration knowledge_indexes root copy FAILED: {}",
                   e.display());
      }
    }
  });
}

void fold_duplicate_knowledge_indexes() {
  const std::uint64_t folded = run_with_database([](const DbGuard& connection) -> std::uint64_t {
    // The unique key admits no duplicates (its columns are NOT NULL): nothing to read.
    if (index_exists(connection, "uq_knowledge_indexes_key")) return 0;
    // Only (org_id, equipment_key, index_key) keys with more than one row are returned.
    Rows groups = query_rows(connection,
                             "SELECT org_id, equipment_key, index_key FROM knowledge_indexes "
                             "GROUP BY org_id, equipment_key, index_key HAVING count(*) > 1",
                             {});
    std::uint64_t removed = 0;
    // Each group is folded in its own transaction. Groups folded earlier stay committed if a later
    // group throws.
    for (const auto& group : groups) removed += fold_group(connection, group);
    return removed;
  });
  if (folded > 0)
    log::info(log::TARGET_SEED, "Migration knowledge_indexes: folded {} duplicate rows", folded);
}

void rebuild_sync_log_kind() {
  std::optional<std::string> sql;
  try {
    sql = run_with_database(
        [](const DbGuard& connection) { return stored_create_sql(connection, "sync_log"); });
  } catch (const AppError&) {
    return;  // no guard or no readable text: nothing to judge
  }
  // Nothing is done when sync_log is missing or its CREATE text already allows 'sync'.
  if (!sql || sql->find("'sync'") != std::string::npos) return;
  try {
    run_sql_batch(SYNC_LOG_SCRIPT);
  } catch (const AppError&) {
    // The script carries its own BEGIN; a failure inside leaves it open.
    try {
      run_sql_batch("ROLLBACK;");
    } catch (const AppError&) {
    }
    // After the rollback attempt, the original error still reaches the caller.
    throw;
  }
  log::info(log::TARGET_SEED, "Migration sync_log.kind: rebuilt with the 'sync' kind");
}

}  // namespace orvu::db
