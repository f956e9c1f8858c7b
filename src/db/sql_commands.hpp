// The generic SQL commands: db_execute runs one statement, db_transaction a list of statements
// inside one transaction, all or nothing.
//
// Thread safety: each call takes the database guard on its own thread for its whole unit.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "db/statement.hpp"

namespace orvu::json {
template <>
struct EnumTexts<orvu::db::DbMethod> {
  static constexpr std::array<std::pair<std::string_view, orvu::db::DbMethod>, 4> values{{
      {"run", orvu::db::DbMethod::Run},
      {"all", orvu::db::DbMethod::All},
      {"get", orvu::db::DbMethod::Get},
      {"values", orvu::db::DbMethod::Values},
  }};
};
}  // namespace orvu::json

namespace orvu::db {

inline constexpr const char* TRANSACTION_CONTROL_TEXT =
    "Transaction statements (BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE) are not run here: "
    "db_transaction runs a list of statements as one transaction, all or nothing";

struct DbExecuteArgs {
  std::string sql;
  std::vector<nlohmann::json> params;
  DbMethod method = DbMethod::Run;
  static constexpr std::string_view record_name = "DbExecuteArgs";
  static constexpr auto fields() {
    using R = DbExecuteArgs;
    return std::tuple{json::required("sql", &R::sql), json::required("params", &R::params),
                      json::required("method", &R::method)};
  }
};

struct DbStatement {
  std::string sql;
  std::vector<nlohmann::json> params;
  DbMethod method = DbMethod::Run;
  static constexpr std::string_view record_name = "DbStatement";
  static constexpr auto fields() {
    using R = DbStatement;
    return std::tuple{json::required("sql", &R::sql), json::required("params", &R::params),
                      json::required("method", &R::method)};
  }
};

struct DbTransactionArgs {
  std::vector<DbStatement> statements;
  static constexpr std::string_view record_name = "DbTransactionArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("statements", &DbTransactionArgs::statements)};
  }
};

// {"rows": [...]}. With rows_as_text the rows are JSON text (core/json_text.hpp), for a caller
// that writes the answer out as text: the same line, without a tree of every value.
nlohmann::ordered_json db_execute(DbExecuteArgs args, bool rows_as_text = false);
// {"results": [{"rows": [...]}, ...]}
nlohmann::ordered_json db_transaction(DbTransactionArgs args);

}  // namespace orvu::db
