#include "db/sql_commands.hpp"

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/holder.hpp"

namespace orvu::db {

nlohmann::json db_execute(DbExecuteArgs args) {
  Rows rows;
  if (args.method == DbMethod::Run) {
    auto changed = run_statement(args.sql, std::move(args.params));
    log::debug(log::TARGET_COMMANDS_DB, "db_execute (run): rows_affected={}", changed);
    rows = nlohmann::json::array();
  } else {
    rows = shape_rows(args.method, query_rows(args.sql, std::move(args.params)));
    log::debug(log::TARGET_COMMANDS_DB, "db_execute ({}): {} rows returned",
               method_log_name(args.method), rows.size());
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["rows"] = std::move(rows);
  return reply;
}

namespace {

void rollback_if_open(const DbGuard& connection) {
  if (in_transaction(connection)) {
    try {
      execute_plain(connection, "ROLLBACK");
    } catch (const AppError&) {
      // The transaction is gone either way; the statement's own error is what the caller sees.
    }
  }
}

}  // namespace

nlohmann::json db_transaction(DbTransactionArgs args) {
  std::vector<Rows> results = run_with_database([&](const DbGuard& connection) {
    execute_plain(connection, "BEGIN DEFERRED");
    std::vector<Rows> out;
    out.reserve(args.statements.size());
    try {
      for (const auto& statement : args.statements) {
        if (statement.method == DbMethod::Run) {
          run_statement(connection, statement.sql, statement.params);
          out.push_back(nlohmann::json::array());
        } else {
          out.push_back(query_rows(connection, statement.sql, statement.params));
        }
      }
      execute_plain(connection, "COMMIT");
    } catch (...) {
      rollback_if_open(connection);
      throw;
    }
    return out;
  });
  auto list = nlohmann::json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    nlohmann::json entry = nlohmann::json::object();
    entry["rows"] = shape_rows(args.statements[i].method, std::move(results[i]));
    list.push_back(std::move(entry));
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["results"] = std::move(list);
  return reply;
}

}  // namespace orvu::db
