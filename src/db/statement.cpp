/*
 * Wraps SQLite's C interface. Statement owns one prepared statement for its lifetime: it binds
 * parameters, steps, and reads columns, and it turns every non-OK code into an AppError of kind
 * Database. Transaction, run_sql_batch and execute_plain build on plain statements. run_statement,
 * query_rows and query_rows_text serve the generic SQL commands: json_params_to_sql converts the
 * JSON parameters, bind_params checks their count and binds them by position, and each row comes
 * back as an array of JSON values. shape_rows cuts that array to the method's shape, or
 * query_rows_text writes it straight as text.
 */
#include "db/statement.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "db/holder.hpp"

namespace orvu::db {

namespace {

constexpr const char* EXECUTE_RETURNED_RESULTS =
    "Execute returned results - did you mean to call query?";
constexpr const char* EMPTY_STATEMENT = "The SQL text holds no statement to run";

// Builds the Database-kind error from codes chosen here, for failures this code detects itself
// rather than ones SQLite reports.
AppError sqlite_failure(int code, int extended, std::string message) {
  return AppError::database(SqliteError{code, extended, std::move(message)});
}

}  // namespace

Statement::Statement(const DbGuard& db, std::string_view sql) : connection_(db.connection()) {
  if (connection_ == nullptr) db_not_initialized();
  const char* tail = nullptr;
  // The tail is not used, so any text after the first statement is never looked at.
  int rc =
      sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()), 0, &stmt_, &tail);
  if (rc != SQLITE_OK) {
    int offset = sqlite3_error_offset(connection_);
    // rc & 0xFF keeps the primary code out of an extended one. For a plain SQL error with a known
    // byte offset, the message also carries the full SQL and the offset; other failures use the
    // connection's own message.
    if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0) {
      throw sqlite_failure(
          rc & 0xFF, sqlite3_extended_errcode(connection_),
          fmt::format("{} in {} at offset {}", sqlite3_errmsg(connection_), sql, offset));
    }
    throw_sqlite(connection_, rc);
  }
  // SQLite succeeds without a statement when the text is blank or only comments; that is made an
  // error, so stmt_ is never null after construction.
  if (stmt_ == nullptr) throw sqlite_failure(SQLITE_MISUSE, SQLITE_MISUSE, EMPTY_STATEMENT);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// Every bind goes through here, so a rejected bind, such as an index out of range, fails as an
// AppError.
void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_sqlite(connection_, rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::uint64_t value) {
  // Example: 9223372036854775807 binds as INTEGER, while 9223372036854775808 binds as REAL, where
  // large integers may be rounded.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return bind(index, static_cast<std::int64_t>(value));
  return bind(index, static_cast<double>(value));
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  check(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const SqlValue& value) {
  // SqlNull binds as NULL, a string goes through the view overload, and int64 and double go to
  // their own overloads.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SqlNull>)
          bind(index, nullptr);
        else if constexpr (std::is_same_v<V, std::string>)
          bind(index, std::string_view(v));
        else
          bind(index, v);
      },
      value);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // SQLite binds a null blob pointer as NULL, so an empty span points at this byte instead and
  // yields a zero-length BLOB; with length 0 the byte is never read.
  static const std::uint8_t empty = 0;
  check(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                            SQLITE_TRANSIENT));
  return *this;
}

// SQLite reports the largest parameter index, so SQL that uses only ?3 counts three.
int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // throw_sqlite never returns, so every code other than ROW and DONE leaves by exception.
  throw_sqlite(connection_, rc);
}

std::uint64_t Statement::run() {
  // A statement that yields a row fails here without being stepped further.
  if (step()) throw sqlite_failure(SQLITE_MISUSE, SQLITE_MISUSE, EXECUTE_RETURNED_RESULTS);
  // This is the connection's count for its most recent INSERT, UPDATE or DELETE.
  return static_cast<std::uint64_t>(sqlite3_changes64(connection_));
}

void Statement::reset() {
  // Rewinds for reuse and sets every parameter back to NULL, so the caller must bind again before
  // the next step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

ColumnType Statement::column_type(int index) const {
  // Reads the current row's storage class, which means something only after step() has returned
  // true.
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_text(int index) const {
  // The pointer is fetched before the byte count, and the length comes from that count, so
  // embedded NUL bytes are kept.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
  // A zero-length BLOB gives a null pointer, which becomes an empty vector.
  return blob ? std::vector<std::uint8_t>(blob, blob + n) : std::vector<std::uint8_t>{};
}

SqlValue Statement::column_value(int index) const {
  switch (column_type(index)) {
    case ColumnType::Integer:
      return column_int(index);
    case ColumnType::Float:
      return column_double(index);
    case ColumnType::Text:
    // A BLOB comes back as its raw bytes in a std::string, the same variant member as TEXT.
    case ColumnType::Blob:
      return column_text(index);
    case ColumnType::Null:
      break;
  }
  return SqlNull{};
}

namespace {

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      break;
  }
  return "Null";
}

}  // namespace

// Example: a NULL in column 2 named title, read with strict_text, fails with SQLITE_MISMATCH and
// "Invalid column type Null at index: 2, name: title".
void Statement::expect_type(int index, ColumnType want, bool null_ok) const {
  const ColumnType t = column_type(index);
  if (t == want || (null_ok && t == ColumnType::Null)) return;
  throw AppError::database(
      SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                  fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(t),
                              index, column_name(index))});
}

std::string Statement::strict_text(int index) const {
  expect_type(index, ColumnType::Text, false);
  return column_text(index);
}

std::optional<std::string> Statement::strict_optional_text(int index) const {
  expect_type(index, ColumnType::Text, true);
  return column_optional_text(index);
}

std::span<const std::uint8_t> Statement::strict_blob(int index) const {
  expect_type(index, ColumnType::Blob, false);
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
  // The span points into SQLite's buffer; an empty BLOB gives a null pointer, kept with length 0.
  return {bytes, bytes != nullptr ? n : 0};
}

std::int64_t Statement::strict_int(int index) const {
  expect_type(index, ColumnType::Integer, false);
  return column_int(index);
}

std::optional<std::int64_t> Statement::strict_optional_int(int index) const {
  expect_type(index, ColumnType::Integer, true);
  if (column_is_null(index)) return std::nullopt;
  return column_int(index);
}

Transaction::Transaction(const DbGuard& db, Kind kind) : db_(db) {
  // DEFERRED takes no lock until the first read or write; IMMEDIATE takes the write lock at BEGIN.
  execute_plain(db, kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

// db_ is a reference, so a Transaction must not outlive the guard it was built from.
Transaction::~Transaction() {
  if (!open_) return;
  try {
    execute_plain(db_, "ROLLBACK");
  } catch (const AppError&) {
    // SQLite may have rolled back already (a failed COMMIT, an I/O error).
  }
}

void Transaction::commit() {
  // open_ is cleared only after COMMIT succeeds, so after a failed COMMIT the destructor still
  // tries a ROLLBACK.
  execute_plain(db_, "COMMIT");
  open_ = false;
}

void run_sql_batch(const DbGuard& db, std::string_view sql) {
  sqlite3* connection = db.connection();
  if (connection == nullptr) db_not_initialized();
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // cursor walks the text: each prepare reads the next statement, and tail points just past it.
    int rc = sqlite3_prepare_v2(connection, cursor, static_cast<int>(end - cursor), &raw, &tail);
    // Owning the handle at once finalizes it on every path, the throws below included.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (rc != SQLITE_OK) throw_sqlite(connection, rc);
    cursor = tail;
    if (!statement) continue;  // blank text or only comments
    // Each statement is stepped once; finalizing discards any rows past the first.
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw_sqlite(connection, rc);
  }
}

void run_sql_batch(std::string_view sql) {
  run_with_database([&](const DbGuard& db) { run_sql_batch(db, sql); });
}

void execute_plain(const DbGuard& db, std::string_view sql) {
  // The temporary Statement is finalized at the end of this full expression, also when run()
  // throws.
  Statement(db, sql).run();
}

std::int64_t last_insert_rowid(const DbGuard& db) {
  return sqlite3_last_insert_rowid(db.connection());
}

bool in_transaction(const DbGuard& db) {
  // SQLite leaves autocommit mode while a transaction is open, so 0 means one is open.
  return sqlite3_get_autocommit(db.connection()) == 0;
}

void throw_sqlite(sqlite3* connection, int code) {
  // The primary code comes from the passed code; the extended code and message are what the
  // connection last recorded.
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
        // SQLite has no boolean type, so true binds as 1 and false as 0.
        out.emplace_back(static_cast<std::int64_t>(p.get<bool>() ? 1 : 0));
        break;
      case nlohmann::json::value_t::number_integer:
        out.emplace_back(p.get<std::int64_t>());
        break;
      // Example: 18446744073709551615 is above the int64 range and binds as REAL, while 42
      // arriving as unsigned binds as INTEGER.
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

namespace {

// One column of the current row as the generic commands answer it.
Rows column_value(sqlite3_stmt* statement, int i) {
  // The JSON form that the generic commands answer, as opposed to Statement::column_value, which
  // gives an SqlValue.
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, i);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(statement, i);
      // NaN and the infinities have no JSON form, so they come back as null.
      if (std::isfinite(d)) return d;
      return nullptr;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      std::string_view view(text ? text : "",
                            static_cast<size_t>(sqlite3_column_bytes(statement, i)));
      // SQLite can hold TEXT that is not UTF-8 (a cast BLOB); it is shown, never fatal.
      if (core::is_valid_utf8(view)) return std::string(view);
      return core::utf8_lossy(view);
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
      int n = sqlite3_column_bytes(statement, i);
      // The bytes are kept in a JSON string as "base64:" followed by their encoding.
      return "base64:" +
             core::base64_encode(std::string_view(blob ? blob : "", static_cast<size_t>(n)));
    }
    default:
      return nullptr;
  }
}

}  // namespace

Rows row_to_json_array(const Statement& row_source) {
  sqlite3_stmt* statement = row_source.handle();
  const int column_count = row_source.column_count();
  auto row = Rows::array();
  row.get_ref<Rows::array_t&>().reserve(static_cast<size_t>(column_count));
  for (int i = 0; i < column_count; ++i) row.push_back(column_value(statement, i));
  return row;
}

Rows shape_rows(DbMethod method, Rows rows) {
  switch (method) {
    case DbMethod::Run:
      return Rows::array();
    case DbMethod::All:
      return rows;
    // Example: rows [[1],[2],[3]] become [[1]], and no rows give [].
    case DbMethod::Get: {
      auto out = Rows::array();
      if (!rows.empty()) out.push_back(std::move(rows[0]));
      return out;
    }
    // Each row is cut to its first column: [[1,"a"],[2,"b"]] becomes [[1],[2]], and a row with no
    // columns stays [].
    case DbMethod::Values: {
      auto out = Rows::array();
      for (auto& row : rows) {
        auto cut = Rows::array();
        if (!row.empty()) cut.push_back(std::move(row[0]));
        out.push_back(std::move(cut));
      }
      return out;
    }
  }
  // Reached only for a value outside the four enumerators, in which case the rows pass through
  // unchanged.
  return rows;
}

namespace {

void bind_params(Statement& statement, const Params& params) {
  int needed = statement.parameter_count();
  // The count must match exactly; named parameters count by position too.
  if (params.size() != static_cast<size_t>(needed)) {
    // The reported count is capped at one above the need: with 2 needed and 5 given, the message
    // says Got 3, needed 2.
    size_t given = std::min(params.size(), static_cast<size_t>(needed) + 1);
    throw sqlite_failure(
        SQLITE_RANGE, SQLITE_RANGE,
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given,
                    needed));
  }
  auto values = json_params_to_sql(params);
  // Values bind at 1-based positions, and the count check above keeps values[i] in range.
  for (int i = 0; i < needed; ++i) statement.bind(i + 1, values[static_cast<size_t>(i)]);
}

}  // namespace

std::uint64_t run_statement(const DbGuard& db, std::string_view sql, const Params& params) {
  Statement statement(db, sql);
  bind_params(statement, params);
  return statement.run();
}

Rows query_rows(const DbGuard& db, std::string_view sql, const Params& params) {
  Statement statement(db, sql);
  bind_params(statement, params);
  auto rows = Rows::array();
  while (statement.step()) rows.push_back(row_to_json_array(statement));
  return rows;
}

std::size_t query_rows_text(const DbGuard& db, std::string_view sql, const Params& params,
                            DbMethod method, json::JsonTextWriter& out) {
  Statement statement(db, sql);
  bind_params(statement, params);
  sqlite3_stmt* handle = statement.handle();
  // Values writes at most the first column; a statement with no columns writes empty rows.
  const int columns =
      method == DbMethod::Values ? std::min(statement.column_count(), 1) : statement.column_count();
  std::size_t rows = 0;
  out.raw('[');
  // Every row is stepped, as query_rows does, even where only the first is answered.
  while (statement.step()) {
    ++rows;
    // For Get, rows after the first are stepped but not written.
    if (method == DbMethod::Get && rows > 1) continue;
    // The comma goes before every written row but the first, so the output stays a single
    // well-formed array.
    if (rows > 1) out.raw(',');
    out.raw('[');
    for (int i = 0; i < columns; ++i) {
      if (i > 0) out.raw(',');
      out.value(column_value(handle, i));
    }
    out.raw(']');
  }
  out.raw(']');
  // Example: Get over three rows writes one row and returns 1; over no rows it writes [] and
  // returns 0.
  return method == DbMethod::Get ? std::min<std::size_t>(rows, 1) : rows;
}

std::uint64_t run_statement(std::string_view sql, const Params& params) {
  // Each of these overloads takes the guard through run_with_database for this one call.
  return run_with_database([&](const DbGuard& db) { return run_statement(db, sql, params); });
}

Rows query_rows(std::string_view sql, const Params& params) {
  return run_with_database([&](const DbGuard& db) { return query_rows(db, sql, params); });
}

}  // namespace orvu::db
