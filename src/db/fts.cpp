/*
 * Creates and maintains three FTS5 indexes. For the node index, it checks whether kb_nodes and the
 * existing index have an aliases column and picks the index shape from that. Then, in one
 * transaction, it recreates any missing parts, compares row counts and rebuilds on a mismatch or a
 * shape change. The workspace index runs its statements one by one and only logs failures. For the
 * case index, it reads the stored CREATE text of the table and the update trigger. It drops and
 * recreates everything when that text is of an older shape or the counts differ.
 * case_fts_row_expression is shared by the case triggers and the bulk fill.
 */
#include "db/fts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"

namespace orvu::db {

namespace {

// The three lists name the same columns in the same order, so the insert and delete lines built
// from them line up column for column.
struct NodeIndexShape {
  std::string_view columns;
  std::string_view new_values;
  std::string_view old_values;
};

constexpr NodeIndexShape WITH_ALIASES{"title, content, aliases",
                                      "new.title, new.content, new.aliases",
                                      "old.title, old.content, old.aliases"};
constexpr NodeIndexShape PLAIN{"title, content", "new.title, new.content",
                               "old.title, old.content"};

// Returns the table, the insert trigger, the delete trigger and the update trigger, in that order.
// The update trigger removes the old row and then adds the new one. An external-content index's
// 'delete' command needs the old column values, so the old values are passed in.
std::array<std::string, 4> node_index_statements(const NodeIndexShape& s) {
  const std::string insert_line = fmt::format(
      "INSERT INTO kb_nodes_fts(rowid, {}) VALUES (new.rowid, {});", s.columns, s.new_values);
  const std::string delete_line = fmt::format(
      "INSERT INTO kb_nodes_fts(kb_nodes_fts, rowid, {}) VALUES('delete', old.rowid, {});",
      s.columns, s.old_values);
  // The padding only lays out the SQL text that SQLite stores for the table and triggers.
  const std::string pad16(16, ' ');
  const std::string pad12(12, ' ');
  return {
      fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS kb_nodes_fts USING fts5(\n"
                  "{0}{1},\n{0}content='kb_nodes',\n{0}content_rowid='rowid',\n"
                  "{0}tokenize='unicode61'\n{2})",
                  pad16, s.columns, pad12),
      fmt::format(
          "CREATE TRIGGER IF NOT EXISTS kb_nodes_fts_insert AFTER INSERT ON kb_nodes BEGIN\n"
          "{}{}\n{}END",
          pad16, insert_line, pad12),
      fmt::format(
          "CREATE TRIGGER IF NOT EXISTS kb_nodes_fts_delete AFTER DELETE ON kb_nodes BEGIN\n"
          "{}{}\n{}END",
          pad16, delete_line, pad12),
      fmt::format(
          "CREATE TRIGGER IF NOT EXISTS kb_nodes_fts_update AFTER UPDATE ON kb_nodes BEGIN\n"
          "{0}{1}\n{0}{2}\n{3}END",
          pad16, delete_line, insert_line, pad12),
  };
}

// The workspace index has one fixed shape, so its statements are constants rather than built from
// a shape.
constexpr std::array<std::string_view, 4> WORKSPACE_INDEX_STATEMENTS = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS workspace_chunks_fts USING fts5(\n"
    "            heading, text, content='workspace_chunks', content_rowid='rowid', "
    "tokenize='unicode61'\n"
    "        )",
    "CREATE TRIGGER IF NOT EXISTS workspace_chunks_fts_insert AFTER INSERT ON workspace_chunks "
    "BEGIN\n"
    "            INSERT INTO workspace_chunks_fts(rowid, heading, text) VALUES (new.rowid, "
    "new.heading, new.text);\n"
    "        END",
    "CREATE TRIGGER IF NOT EXISTS workspace_chunks_fts_delete AFTER DELETE ON workspace_chunks "
    "BEGIN\n"
    "            INSERT INTO workspace_chunks_fts(workspace_chunks_fts, rowid, heading, text) "
    "VALUES('delete', old.rowid, old.heading, old.text);\n"
    "        END",
    "CREATE TRIGGER IF NOT EXISTS workspace_chunks_fts_update AFTER UPDATE ON workspace_chunks "
    "BEGIN\n"
    "            INSERT INTO workspace_chunks_fts(workspace_chunks_fts, rowid, heading, text) "
    "VALUES('delete', old.rowid, old.heading, old.text);\n"
    "            INSERT INTO workspace_chunks_fts(rowid, heading, text) VALUES (new.rowid, "
    "new.heading, new.text);\n"
    "        END",
};

// Prepared only, never run: it compiles exactly when the index exists with an aliases column.
bool index_has_aliases(const DbGuard& connection) {
  try {
    Statement probe(connection, "SELECT aliases FROM kb_nodes_fts LIMIT 0");
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// An error while reading the columns counts as "no aliases", so the plain shape is kept.
bool nodes_have_aliases(const DbGuard& connection) {
  try {
    auto columns = table_columns(connection, "kb_nodes");
    return std::find(columns.begin(), columns.end(), "aliases") != columns.end();
  } catch (const AppError&) {
    return false;
  }
}

// Throws AppError(Database) when the query yields no integer in its first cell.
std::int64_t count_of(const DbGuard& connection, std::string_view sql) {
  Rows rows = query_rows(connection, sql, {});
  if (rows.empty() || rows[0].empty() || !rows[0][0].is_number_integer())
    throw AppError::database(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "count yielded no row"});
  return rows[0][0].get<std::int64_t>();
}

void rollback_quietly(const DbGuard& connection) {
  try {
    execute_plain(connection, "ROLLBACK");
  } catch (const AppError&) {
    // The transaction may already have been ended by SQLite itself.
  }
}

void ensure_node_index(const DbGuard& connection) {
  // Worked cases: nodes and index both without aliases gives PLAIN. Nodes with aliases but the
  // index without them gives a drop, a recreate and a forced rebuild. Both with aliases gives
  // WITH_ALIASES, where the IF NOT EXISTS statements change nothing and only the counts decide. An
  // index with aliases over nodes without them keeps WITH_ALIASES without a rebuild.
  const bool nodes_aliases = nodes_have_aliases(connection);
  const bool index_aliases = index_has_aliases(connection);
  const bool rebuild_with_aliases = nodes_aliases && !index_aliases;
  const auto statements =
      node_index_statements(nodes_aliases || index_aliases ? WITH_ALIASES : PLAIN);

  bool begun = false;
  try {
    execute_plain(connection, "BEGIN DEFERRED");
    begun = true;
    if (rebuild_with_aliases) {
      // The triggers are dropped before the table because they write into it.
      execute_plain(connection, "DROP TRIGGER IF EXISTS kb_nodes_fts_insert");
      execute_plain(connection, "DROP TRIGGER IF EXISTS kb_nodes_fts_delete");
      execute_plain(connection, "DROP TRIGGER IF EXISTS kb_nodes_fts_update");
      execute_plain(connection, "DROP TABLE IF EXISTS kb_nodes_fts");
    }
    for (const std::string& sql : statements) execute_plain(connection, sql);
    // The index's own per-row table answers its row count without reading the nodes' text.
    const std::int64_t indexed = count_of(connection, "SELECT count(*) FROM kb_nodes_fts_docsize");
    const std::int64_t nodes = count_of(connection, "SELECT count(*) FROM kb_nodes");
    // Example: 120 indexed rows against 118 nodes gives a mismatch, so the 'rebuild' below runs.
    // Equal counts commit without a rebuild unless the shape just changed.
    if (indexed == nodes && !rebuild_with_aliases) {
      execute_plain(connection, "COMMIT");
      return;
    }
    // The 'rebuild' command re-reads every row of the content table kb_nodes into the index.
    execute_plain(connection, "INSERT INTO kb_nodes_fts(kb_nodes_fts) VALUES('rebuild')");
    execute_plain(connection, "COMMIT");
    log::info(log::TARGET_SEED, "FTS5: node index rebuilt{}",
              rebuild_with_aliases ? " with aliases" : "");
  } catch (const AppError& e) {
    // begun stays false when BEGIN itself failed, so no ROLLBACK is sent without an open
    // transaction.
    if (begun) rollback_quietly(connection);
    log::error(log::TARGET_SEED, "FTS5 node index setup FAILED (the index as it was stays): {}",
               e.detail());
  }
}

// Each statement runs on its own and outside any transaction, so a failing statement does not stop
// the ones after it.
void ensure_workspace_index(const DbGuard& connection) {
  for (std::string_view sql : WORKSPACE_INDEX_STATEMENTS) {
    try {
      execute_plain(connection, sql);
    } catch (const AppError& e) {
      log::warn(log::TARGET_SEED, "Workspace FTS setup (may already exist): {}", e.detail());
    }
  }
}

// There is no content= option, so the index stores its own copy of the text. case_index_is_current
// treats "content=" in the stored text as the older shape.
constexpr std::string_view CASE_FTS_TABLE =
    "CREATE VIRTUAL TABLE case_fts USING fts5(title, hypothesis, outcome_notes, evidence, header, "
    "tokenize='unicode61');";

// Every one of these columns must exist in investigations before the case index is touched.
constexpr std::array<std::string_view, 5> CASE_COLUMNS = {"title", "hypothesis", "outcome_notes",
                                                          "evidence", "header"};

// Returns nullopt when there is no row, when the first cell is not text, or when the query fails.
std::optional<std::string> stored_text(const DbGuard& connection, std::string_view sql) {
  try {
    Rows rows = query_rows(connection, sql, {});
    if (rows.empty() || rows[0].empty() || !rows[0][0].is_string()) return std::nullopt;
    return rows[0][0].get<std::string>();
  } catch (const AppError&) {
    return std::nullopt;
  }
}

bool case_index_is_current(const DbGuard& connection) {
  auto table = stored_text(connection,
                           "SELECT sql FROM sqlite_master WHERE type='table' AND name='case_fts'");
  auto trigger = stored_text(
      connection, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name='case_fts_update'");
  // All three must hold: the table text has no "content=" and does mention header, and the update
  // trigger reads the JSON through json_each. Any missing table or trigger fails the check.
  return table && table->find("content=") == std::string::npos &&
         table->find("header") != std::string::npos && trigger &&
         trigger->find("json_each") != std::string::npos;
}

void rebuild_case_index(const DbGuard& connection) {
  const std::string row_new = case_fts_row_expression("new");
  const std::string columns = "case_fts(rowid, title, hypothesis, outcome_notes, evidence, header)";
  // BEGIN runs before the try, so a failed BEGIN throws without attempting a rollback.
  execute_plain(connection, "BEGIN DEFERRED");
  try {
    run_sql_batch(connection, fmt::format("DROP TRIGGER IF EXISTS case_fts_insert;\n"
                                          "DROP TRIGGER IF EXISTS case_fts_delete;\n"
                                          "DROP TRIGGER IF EXISTS case_fts_update;\n"
                                          "DROP TABLE IF EXISTS case_fts;\n{}",
                                          CASE_FTS_TABLE));
    // The triggers are created after the new table, because the drop above removed the old
    // triggers together with the old table.
    run_sql_batch(
        connection,
        fmt::format("CREATE TRIGGER case_fts_insert AFTER INSERT ON investigations BEGIN\n"
                    "  INSERT INTO {0} VALUES ({1});\n"
                    "END;\n"
                    "CREATE TRIGGER case_fts_delete AFTER DELETE ON investigations BEGIN\n"
                    "  DELETE FROM case_fts WHERE rowid = old.rowid;\n"
                    "END;\n"
                    "CREATE TRIGGER case_fts_update AFTER UPDATE OF title, hypothesis, "
                    "outcome_notes, evidence, header ON investigations BEGIN\n"
                    "  DELETE FROM case_fts WHERE rowid = old.rowid;\n"
                    "  INSERT INTO {0} VALUES ({1});\n"
                    "END;",
                    columns, row_new));
    // Fills the new table from every existing case, using the same expression as the triggers
    // under the alias i.
    execute_plain(connection, fmt::format("INSERT INTO {} SELECT {} FROM investigations i", columns,
                                          case_fts_row_expression("i")));
    execute_plain(connection, "COMMIT");
  } catch (...) {
    rollback_quietly(connection);
    throw;
  }
}

}  // namespace

// Builds five values per case. Evidence is a JSON array: each object element gives its text, a
// space and its citation, and the elements are joined by spaces. Elements that are not objects are
// skipped, and invalid JSON counts as an empty array. For example, [{"text":"a","citation":"b"}]
// gives "a b". Header is a JSON object: its text values are joined by spaces, except the three
// excluded keys. NULLs become ''. In the format string, '{{}}' yields the literal '{}'.
std::string case_fts_row_expression(const std::string& alias) {
  return fmt::format(
      "{0}.rowid, {0}.title, coalesce({0}.hypothesis, ''), coalesce({0}.outcome_notes, ''), "
      "coalesce((SELECT group_concat(coalesce(json_extract(e.value, '$.text'), '') || ' ' || "
      "coalesce(json_extract(e.value, '$.citation'), ''), ' ') FROM json_each(CASE WHEN "
      "json_valid({0}.evidence) THEN {0}.evidence ELSE '[]' END) AS e WHERE e.type = 'object'), "
      "''), coalesce((SELECT group_concat(h.value, ' ') FROM json_each(CASE WHEN "
      "json_valid({0}.header) THEN {0}.header ELSE '{{}}' END) AS h WHERE h.type = 'text' AND "
      "h.key NOT IN ('fix_held', 'fix_checked_at', 'resolution_class')), '')",
      alias);
}

// The node index is set up before the workspace index. Their own failures are logged inside and
// never thrown from here.
void ensure_fts() {
  run_with_database([](const DbGuard& connection) {
    ensure_node_index(connection);
    ensure_workspace_index(connection);
  });
}

void ensure_case_fts() {
  run_with_database([](const DbGuard& connection) {
    const auto columns = table_columns(connection, "investigations");
    for (std::string_view needed : CASE_COLUMNS) {
      // If any needed column is missing, the function returns without creating or changing the
      // case index.
      if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return;
    }
    // A case index of the current shape with equal counts is left alone. Every other case drops
    // and rebuilds it.
    if (case_index_is_current(connection)) {
      const std::int64_t indexed = count_of(connection, "SELECT count(*) FROM case_fts");
      const std::int64_t cases = count_of(connection, "SELECT count(*) FROM investigations");
      if (indexed == cases) return;
    }
    rebuild_case_index(connection);
  });
}

}  // namespace orvu::db
