// Statements: the one wrapper of a prepared SQLite statement, and the routines that run the
// generic SQL commands' JSON statements on it. Statements are prepared afresh for every use and
// finalized on every path; nothing is cached.
//
// Thread safety: everything here runs under a database guard. The routines that take a
// `const DbGuard&` expect the caller to hold it; the overloads without one take and release the
// guard themselves, so their caller must not hold it. Failures are thrown as AppError of kind
// Database.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvu::json {
class JsonTextWriter;
}

namespace orvu::db {

struct SqlNull {};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  // Prepares the first statement of sql; the text must hold one.
  Statement(const DbGuard& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. A text binds as TEXT, never NULL, even when empty.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  // Above the int64 range, as a REAL (as the generic SQL commands bind such JSON numbers).
  Statement& bind(int index, std::uint64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const SqlValue& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Binds values as ?1, ?2, ...
  template <class... T>
  Statement& bind_all(const T&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }
  int parameter_count() const;

  // True when a row is ready; false once the statement is done.
  bool step();
  // Steps to the end; fails when the statement yields a row. Returns the rows changed.
  std::uint64_t run();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  // The bytes as stored (TEXT that is not UTF-8 is returned as it stands).
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  SqlValue column_value(int index) const;

  // Strict reads: a value of another storage class (a NULL title, an embedding stored as text)
  // fails as a database error naming the column, instead of being read as something it is not.
  std::string strict_text(int index) const;
  std::optional<std::string> strict_optional_text(int index) const;  // TEXT or NULL
  // The bytes stay valid until the statement steps again.
  std::span<const std::uint8_t> strict_blob(int index) const;
  std::int64_t strict_int(int index) const;
  std::optional<std::int64_t> strict_optional_int(int index) const;  // INTEGER or NULL

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check(int rc) const;
  void expect_type(int index, ColumnType want, bool null_ok) const;
  sqlite3* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// --- One-value queries: the first column of the first row, parameters bound as ?1, ?2, ... ---

// As text; NULL and no row give none.
template <class... T>
std::optional<std::string> query_text(const DbGuard& db, std::string_view sql, const T&... params) {
  Statement st(db, sql);
  st.bind_all(params...);
  if (!st.step()) return std::nullopt;
  return st.column_optional_text(0);
}

// As an integer; NULL and no row give none.
template <class... T>
std::optional<std::int64_t> query_int(const DbGuard& db, std::string_view sql, const T&... params) {
  Statement st(db, sql);
  st.bind_all(params...);
  if (!st.step() || st.column_is_null(0)) return std::nullopt;
  return st.column_int(0);
}

template <class... T>
bool query_bool(const DbGuard& db, std::string_view sql, const T&... params) {
  return query_int(db, sql, params...).value_or(0) != 0;
}

// A statement that yields no rows; returns the rows changed.
template <class... T>
std::uint64_t run(const DbGuard& db, std::string_view sql, const T&... params) {
  Statement st(db, sql);
  st.bind_all(params...);
  return st.run();
}

// query_text with every failure taken as none (for reads whose failure means "not there").
template <class... T>
std::optional<std::string> query_text_or_none(const DbGuard& db, std::string_view sql,
                                              const T&... params) {
  try {
    return query_text(db, sql, params...);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rolls back when dropped without commit(). Not nestable: SQLite has one transaction per
// connection, and the generic SQL commands refuse to leave one open.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  explicit Transaction(const DbGuard& db, Kind kind = Kind::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  const DbGuard& db_;
  bool open_ = true;
};

// Runs the statements of sql one after another, stopping at the first failure (earlier statements
// stay applied). A statement that yields rows counts as done at its first row.
void run_sql_batch(const DbGuard& db, std::string_view sql);
// The same as a unit of work of its own: takes and releases the guard.
void run_sql_batch(std::string_view sql);

// Runs a statement without parameters that yields no rows.
void execute_plain(const DbGuard& db, std::string_view sql);
std::int64_t last_insert_rowid(const DbGuard& db);
bool in_transaction(const DbGuard& db);

// --- JSON statements of the generic SQL commands ---

enum class DbMethod { Run, All, Get, Values };
std::string_view method_log_name(DbMethod method);

// Rows: a JSON array of rows, each row a JSON array of column values. Ordered JSON, as answers
// are, so that a command hands its rows on without a converting copy (there are no keys to sort).
using Rows = nlohmann::ordered_json;
using Params = std::vector<nlohmann::json>;

std::vector<SqlValue> json_params_to_sql(const Params& params);
Rows row_to_json_array(const Statement& statement);
Rows shape_rows(DbMethod method, Rows rows);

std::uint64_t run_statement(const DbGuard& db, std::string_view sql, const Params& params);
Rows query_rows(const DbGuard& db, std::string_view sql, const Params& params);
// The rows shape_rows(method, query_rows(...)) gives, written as JSON text as they are read;
// returns how many rows that answer holds.
std::size_t query_rows_text(const DbGuard& db, std::string_view sql, const Params& params,
                            DbMethod method, json::JsonTextWriter& out);
// The same, each as a unit of work of its own.
std::uint64_t run_statement(std::string_view sql, const Params& params);
Rows query_rows(std::string_view sql, const Params& params);

// The current SQLite failure of the connection, as an AppError.
[[noreturn]] void throw_sqlite(sqlite3* connection, int code);

}  // namespace orvu::db
