// Statement routines: prepare, bind JSON parameters, run, and convert rows to JSON arrays.
// Statements are prepared afresh for every call and finalized at once; nothing is cached.
//
// Thread safety: the db_* routines take the database guard themselves, so their caller must not
// hold it; the routines taking a connection expect the caller to hold the guard.
// Failures are thrown as AppError of kind Database.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace orvu::db {

enum class DbMethod { Run, All, Get, Values };
std::string_view method_log_name(DbMethod method);

// Rows: a JSON array of rows, each row a JSON array of column values.
using Rows = nlohmann::json;
using Params = std::vector<nlohmann::json>;

struct SqlNull {};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string>;

std::vector<SqlValue> json_params_to_sql(const Params& params);
nlohmann::json row_to_json_array(sqlite3_stmt* statement, int column_count);
Rows shape_rows(DbMethod method, Rows rows);

// Take the guard themselves.
std::uint64_t db_run_statement(std::string_view sql, Params params);
Rows db_query_rows(std::string_view sql, Params params);

// Under a guard the caller holds.
std::uint64_t run_statement(sqlite3* connection, std::string_view sql, const Params& params);
Rows query_rows(sqlite3* connection, std::string_view sql, const Params& params);
// Runs a statement without parameters that yields no rows; for BEGIN, COMMIT and the like.
void execute_plain(sqlite3* connection, std::string_view sql);

// The current SQLite failure of the connection, as an AppError.
[[noreturn]] void throw_sqlite(sqlite3* connection, int code);

}  // namespace orvu::db
