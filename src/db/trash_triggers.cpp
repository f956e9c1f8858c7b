// The trash triggers: keep_deleted_<table> for each synced table that keeps its trash, and
// keep_case_chats for the chats that the deletion of a case unbinds.
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"
#include "db/synced_tables.hpp"
#include "db/triggers.hpp"

namespace orvu::db {

namespace {

constexpr const char* NOT_DROPPED = "Recently deleted: the triggers were not dropped: {}";
constexpr const char* NOT_MADE = "Recently deleted: the triggers were not made: {}";

constexpr const char* DROP_CASE_CHATS = "DROP TRIGGER IF EXISTS keep_case_chats;";
// BEFORE DELETE: afterwards the chats' investigation_id is already NULL (ON DELETE SET NULL).
constexpr const char* MAKE_CASE_CHATS =
    "CREATE TRIGGER keep_case_chats BEFORE DELETE ON investigations BEGIN\n"
    "  INSERT INTO deleted_case_chats (case_id, chat_id)\n"
    "  SELECT OLD.id, id FROM chat_sessions WHERE investigation_id = OLD.id;\n"
    "END;";

// json_object takes a bounded number of arguments; wider rows are continued with json_set.
constexpr std::size_t JSON_GROUP = 40;

// Column names come from the database's own table_info; quotes are doubled all the same so that
// no name can end the identifier or the literal it is placed in.
std::string doubled(std::string_view text, char quote) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

std::string old_value(std::string_view column) {
  return fmt::format("OLD.\"{}\"", doubled(column, '"'));
}

// A BLOB cannot go into JSON: it becomes null.
std::string json_value(std::string_view column) {
  std::string value = old_value(column);
  return fmt::format("CASE WHEN typeof({0}) = 'blob' THEN NULL ELSE {0} END", value);
}

std::string row_expression(const std::vector<std::string>& columns) {
  std::string expression;
  for (std::size_t start = 0; start < columns.size(); start += JSON_GROUP) {
    const std::size_t end = std::min(columns.size(), start + JSON_GROUP);
    std::string pairs;
    for (std::size_t i = start; i < end; ++i) {
      if (!pairs.empty()) pairs += ", ";
      if (start == 0) {
        pairs += fmt::format("'{}', {}", doubled(columns[i], '\''), json_value(columns[i]));
      } else {
        pairs += fmt::format("'$.\"{}\"', {}", doubled(columns[i], '\''), json_value(columns[i]));
      }
    }
    expression = start == 0 ? fmt::format("json_object({})", pairs)
                            : fmt::format("json_set({}, {})", expression, pairs);
  }
  return expression;
}

// The statements of sql in order; the first failure stops the batch.
void run_batch(const DbGuard& connection, const std::string& sql) {
  run_sql_batch(connection, sql);
}

// The work as one transaction: a single commit instead of one per statement, which is most of
// the cost of the step at every start. A failure keeps what ran before it, as the statements
// would on their own.
template <class Work>
void in_one_commit(const DbGuard& connection, Work&& work) {
  execute_plain(connection, "BEGIN");
  try {
    work();
  } catch (...) {
    execute_plain(connection, "COMMIT");
    throw;
  }
  execute_plain(connection, "COMMIT");
}

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

}  // namespace

std::string keep_deleted_trigger_sql(const SyncTable& table,
                                     const std::vector<std::string>& columns) {
  std::string record_id;
  for (const auto& key : table.key_columns) {
    if (!record_id.empty()) record_id += " || '|' || ";
    record_id += fmt::format("coalesce({}, '')", old_value(key));
  }
  const std::string space = has_column(columns, "org_id") ? "OLD.org_id" : "NULL";
  return fmt::format(
      "DROP TRIGGER IF EXISTS keep_deleted_{0};\n"
      "CREATE TRIGGER keep_deleted_{0} AFTER DELETE ON {0} BEGIN\n"
      "  INSERT INTO deleted_records (table_name, record_id, org_id, row_json)\n"
      "  VALUES ('{0}', {1}, {2}, {3});\n"
      "END;",
      table.name, record_id, space, row_expression(columns));
}

void drop_trash_triggers() {
  try {
    run_with_database([](const DbGuard& connection) {
      in_one_commit(connection, [&] {
        for (const auto& table : SYNC_TABLES) {
          if (!table.keeps_trash) continue;
          execute_plain(connection,
                        fmt::format("DROP TRIGGER IF EXISTS keep_deleted_{};", table.name));
        }
        execute_plain(connection, DROP_CASE_CHATS);
      });
    });
  } catch (const AppError& e) {
    log::warn(log::TARGET_SEED, NOT_DROPPED, e.display());
  }
}

void make_trash_triggers() {
  try {
    run_with_database([](const DbGuard& connection) {
      in_one_commit(connection, [&] {
        const auto chat_columns = table_columns(connection, "chat_sessions");
        execute_plain(connection, DROP_CASE_CHATS);
        // Without the column there is nothing to keep until a start finds it.
        if (has_column(chat_columns, "investigation_id")) {
          execute_plain(connection, MAKE_CASE_CHATS);
        }
        for (const auto& table : SYNC_TABLES) {
          if (!table.keeps_trash) continue;
          const auto columns = table_columns(connection, table.name);
          const auto* described = synced_table_spec(table.name);
          if (described == nullptr || columns.empty()) continue;  // the table does not exist
          run_batch(connection, keep_deleted_trigger_sql(*described, columns));
        }
      });
    });
  } catch (const AppError& e) {
    log::warn(log::TARGET_SEED, NOT_MADE, e.display());
  }
}

}  // namespace orvu::db
