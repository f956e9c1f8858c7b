/*
 * Answers the generic SQL commands. db_execute runs one statement, and db_transaction runs a list
 * between BEGIN DEFERRED and COMMIT. Each runs inside run_with_database, so the whole unit holds
 * the database guard. While the caller's SQL is prepared and run, TransactionControlRefused sets
 * an SQLite authorizer that denies transaction and savepoint statements and turns the failure into
 * the fixed refusal text. Rows come back as arrays of column values and are cut to the method's
 * shape before going under "rows".
 */
#include "db/sql_commands.hpp"

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "db/holder.hpp"
#include "db/statement.hpp"

namespace orvu::db {

namespace {

// The one connection is shared by every command: a transaction a caller opened and left would
// swallow every later write of every command. The generic commands therefore refuse transaction
// statements by their kind, which SQLite reports to the authorizer while preparing.
class TransactionControlRefused {
 public:
  // The authorizer is given the address of seen_, which is why the class cannot be copied: a copy
  // would leave SQLite writing into the original's flag.
  explicit TransactionControlRefused(const DbGuard& db) : connection_(db.connection()) {
    sqlite3_set_authorizer(connection_, &TransactionControlRefused::authorize, &seen_);
  }
  // Clearing the authorizer matters in db_transaction: this object's scope ends before COMMIT,
  // which the authorizer would otherwise deny.
  ~TransactionControlRefused() { sqlite3_set_authorizer(connection_, nullptr, nullptr); }
  TransactionControlRefused(const TransactionControlRefused&) = delete;
  TransactionControlRefused& operator=(const TransactionControlRefused&) = delete;

  // Runs one statement's work; a refused statement fails with the refusal text.
  template <class Work>
  auto run(Work&& work) {
    try {
      return work();
    } catch (const AppError&) {
      if (seen_)
        throw AppError::database(SqliteError{SQLITE_AUTH, SQLITE_AUTH, TRANSACTION_CONTROL_TEXT});
      throw;
    }
  }

 private:
  static int authorize(void* seen, int action, const char*, const char*, const char*, const char*) {
    // SQLITE_TRANSACTION covers BEGIN, COMMIT, END and ROLLBACK; SQLITE_SAVEPOINT covers
    // SAVEPOINT, RELEASE and ROLLBACK TO. Denying makes the prepare fail, so the statement never
    // runs.
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
      *static_cast<bool*>(seen) = true;
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  sqlite3* connection_;
  bool seen_ = false;
};

void rollback_if_open(const DbGuard& connection) {
  // Checked first because SQLite may already have rolled back on its own, and a ROLLBACK with
  // nothing open would fail.
  if (in_transaction(connection)) {
    try {
      execute_plain(connection, "ROLLBACK");
    } catch (const AppError&) {
      // The transaction is gone either way; the statement's own error is what the caller sees.
    }
  }
}

}  // namespace

nlohmann::ordered_json db_execute(DbExecuteArgs args, bool rows_as_text) {
  // The text path builds no JSON tree: query_rows_text writes the already shaped rows straight
  // into the writer. Run statements always take the tree path, where they answer an empty array.
  if (rows_as_text && args.method != DbMethod::Run) {
    json::JsonTextWriter text;
    const std::size_t count = run_with_database([&](const DbGuard& db) {
      TransactionControlRefused refused(db);
      return refused.run(
          [&] { return query_rows_text(db, args.sql, args.params, args.method, text); });
    });
    log::debug(log::TARGET_COMMANDS_DB, "db_execute ({}): {} rows returned",
               method_log_name(args.method), count);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["rows"] = text.take();
    return reply;
  }
  Rows rows = run_with_database([&](const DbGuard& db) {
    TransactionControlRefused refused(db);
    return refused.run([&] {
      if (args.method == DbMethod::Run) {
        auto changed = run_statement(db, args.sql, args.params);
        log::debug(log::TARGET_COMMANDS_DB, "db_execute (run): rows_affected={}", changed);
        return Rows::array();
      }
      return query_rows(db, args.sql, args.params);
    });
  });
  if (args.method != DbMethod::Run) {
    rows = shape_rows(args.method, std::move(rows));
    log::debug(log::TARGET_COMMANDS_DB, "db_execute ({}): {} rows returned",
               method_log_name(args.method), rows.size());
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["rows"] = std::move(rows);
  return reply;
}

nlohmann::ordered_json db_transaction(DbTransactionArgs args) {
  std::vector<Rows> results = run_with_database([&](const DbGuard& connection) {
    // BEGIN runs before the authorizer exists and COMMIT after it is gone, so only the caller's
    // own statements are refused transaction control.
    execute_plain(connection, "BEGIN DEFERRED");
    std::vector<Rows> out;
    out.reserve(args.statements.size());
    try {
      {
        TransactionControlRefused refused(connection);
        for (const auto& statement : args.statements) {
          refused.run([&] {
            if (statement.method == DbMethod::Run) {
              run_statement(connection, statement.sql, statement.params);
              out.push_back(Rows::array());
            } else {
              out.push_back(query_rows(connection, statement.sql, statement.params));
            }
          });
        }
      }
      execute_plain(connection, "COMMIT");
    } catch (...) {
      // Any failure, a failed COMMIT included, ends here, so no transaction is left open on the
      // shared connection.
      rollback_if_open(connection);
      throw;
    }
    return out;
  });
  auto list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // results[i] belongs to statements[i] because out is filled in statement order. Shaping
    // happens after the guard is released.
    entry["rows"] = shape_rows(args.statements[i].method, std::move(results[i]));
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["results"] = std::move(list);
  return reply;
}

}  // namespace orvu::db
