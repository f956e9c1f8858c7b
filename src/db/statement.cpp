#include "db/statement.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "db/holder.hpp"

namespace orvu::db {

namespace {

constexpr const char* EXECUTE_RETURNED_RESULTS =
    "Execute returned results - did you mean to call query?";
constexpr const char* EMPTY_STATEMENT = "The SQL text holds no statement to run";

AppError sqlite_failure(int code, int extended, std::string message) {
  return AppError::database(SqliteError{code, extended, std::move(message)});
}

// Finalizes on every path.
class Statement {
 public:
  Statement(sqlite3* connection, std::string_view sql) : connection_(connection) {
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, &tail);
    if (rc != SQLITE_OK) {
      int offset = sqlite3_error_offset(connection);
      if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0) {
        throw sqlite_failure(
            rc & 0xFF, sqlite3_extended_errcode(connection),
            fmt::format("{} in {} at offset {}", sqlite3_errmsg(connection), sql, offset));
      }
      throw_sqlite(connection, rc);
    }
    if (stmt_ == nullptr) throw sqlite_failure(SQLITE_MISUSE, SQLITE_MISUSE, EMPTY_STATEMENT);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

  void bind(const Params& params) {
    int needed = sqlite3_bind_parameter_count(stmt_);
    if (params.size() != static_cast<size_t>(needed)) {
      size_t given = std::min(params.size(), static_cast<size_t>(needed) + 1);
      throw sqlite_failure(
          SQLITE_RANGE, SQLITE_RANGE,
          fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given,
                      needed));
    }
    auto values = json_params_to_sql(params);
    for (int i = 0; i < needed; ++i) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SqlNull>)
              return sqlite3_bind_null(stmt_, i + 1);
            else if constexpr (std::is_same_v<V, std::int64_t>)
              return sqlite3_bind_int64(stmt_, i + 1, v);
            else if constexpr (std::is_same_v<V, double>)
              return sqlite3_bind_double(stmt_, i + 1, v);
            else
              return sqlite3_bind_text64(stmt_, i + 1, v.data(), v.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
          },
          values[static_cast<size_t>(i)]);
      if (rc != SQLITE_OK) throw_sqlite(connection_, rc);
    }
  }

 private:
  sqlite3* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

void throw_sqlite(sqlite3* connection, int code) {
  throw sqlite_failure(code & 0xFF, sqlite3_extended_errcode(connection),
                       sqlite3_errmsg(connection));
}

std::string_view method_log_name(DbMethod method) {
  switch (method) {
    case DbMethod::Run:
      return "Run";
    case DbMethod::All:
      return "All";
    case DbMethod::Get:
      return "Get";
    case DbMethod::Values:
      return "Values";
  }
  return "Run";
}

std::vector<SqlValue> json_params_to_sql(const Params& params) {
  std::vector<SqlValue> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    switch (p.type()) {
      case nlohmann::json::value_t::null:
        out.emplace_back(SqlNull{});
        break;
      case nlohmann::json::value_t::boolean:
        out.emplace_back(static_cast<std::int64_t>(p.get<bool>() ? 1 : 0));
        break;
      case nlohmann::json::value_t::number_integer:
        out.emplace_back(p.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned: {
        auto u = p.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out.emplace_back(static_cast<std::int64_t>(u));
        else
          out.emplace_back(static_cast<double>(u));
        break;
      }
      case nlohmann::json::value_t::number_float:
        out.emplace_back(p.get<double>());
        break;
      case nlohmann::json::value_t::string:
        out.emplace_back(p.get<std::string>());
        break;
      default:
        // Arrays and objects bind as their compact text; object keys come out sorted.
        out.emplace_back(p.dump());
        break;
    }
  }
  return out;
}

nlohmann::json row_to_json_array(sqlite3_stmt* statement, int column_count) {
  auto row = nlohmann::json::array();
  row.get_ref<nlohmann::json::array_t&>().reserve(static_cast<size_t>(column_count));
  for (int i = 0; i < column_count; ++i) {
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        row.push_back(sqlite3_column_int64(statement, i));
        break;
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(statement, i);
        if (std::isfinite(d))
          row.push_back(d);
        else
          row.push_back(nullptr);
        break;
      }
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        std::string_view view(text ? text : "",
                              static_cast<size_t>(sqlite3_column_bytes(statement, i)));
        // SQLite can hold TEXT that is not UTF-8 (a cast BLOB); it is shown, never fatal.
        if (core::is_valid_utf8(view))
          row.emplace_back(std::string(view));
        else
          row.emplace_back(core::utf8_lossy(view));
        break;
      }
      case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
        int n = sqlite3_column_bytes(statement, i);
        row.push_back("base64:" + core::base64_encode(
                                      std::string_view(blob ? blob : "", static_cast<size_t>(n))));
        break;
      }
      default:
        row.push_back(nullptr);
        break;
    }
  }
  return row;
}

Rows shape_rows(DbMethod method, Rows rows) {
  switch (method) {
    case DbMethod::Run:
      return nlohmann::json::array();
    case DbMethod::All:
      return rows;
    case DbMethod::Get: {
      auto out = nlohmann::json::array();
      if (!rows.empty()) out.push_back(std::move(rows[0]));
      return out;
    }
    case DbMethod::Values: {
      auto out = nlohmann::json::array();
      for (auto& row : rows) {
        auto cut = nlohmann::json::array();
        if (!row.empty()) cut.push_back(std::move(row[0]));
        out.push_back(std::move(cut));
      }
      return out;
    }
  }
  return rows;
}

std::uint64_t run_statement(sqlite3* connection, std::string_view sql, const Params& params) {
  Statement statement(connection, sql);
  statement.bind(params);
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW)
    throw sqlite_failure(SQLITE_MISUSE, SQLITE_MISUSE, EXECUTE_RETURNED_RESULTS);
  if (rc != SQLITE_DONE) throw_sqlite(connection, rc);
  return static_cast<std::uint64_t>(sqlite3_changes64(connection));
}

Rows query_rows(sqlite3* connection, std::string_view sql, const Params& params) {
  Statement statement(connection, sql);
  statement.bind(params);
  int columns = sqlite3_column_count(statement.get());
  auto rows = nlohmann::json::array();
  for (;;) {
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_sqlite(connection, rc);
    rows.push_back(row_to_json_array(statement.get(), columns));
  }
  return rows;
}

void execute_plain(sqlite3* connection, std::string_view sql) {
  run_statement(connection, sql, {});
}

std::uint64_t db_run_statement(std::string_view sql, Params params) {
  return run_with_database([&](sqlite3* c) { return run_statement(c, sql, params); });
}

Rows db_query_rows(std::string_view sql, Params params) {
  return run_with_database([&](sqlite3* c) { return query_rows(c, sql, params); });
}

}  // namespace orvu::db
