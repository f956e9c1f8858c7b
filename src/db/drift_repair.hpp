// Schema drift repair: CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column
// that a newer schema text declares never reaches a database made by an older one. At every start
// the column definitions are read out of the built-in schema text, compared with the live tables,
// and each missing column that SQLite can add in place is added; the rest is reported.
//
// Thread safety: repair_schema_drift holds the database guard for its whole run; the other
// functions take it per statement. The caller must not hold it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvu::db {

struct DeclaredColumn {
  std::string name;        // first word of the line, double quotes stripped
  std::string definition;  // the whole line, trimmed, without comment and trailing commas
};

struct DeclaredTable {
  std::string name;
  std::vector<DeclaredColumn> columns;  // in text order
};

struct SchemaDriftReport {
  std::vector<std::string> added;       // "table.column"
  std::vector<std::string> unrepaired;  // "table.column: reason" or "table (table missing)"
  bool empty() const { return added.empty() && unrepaired.empty(); }
};

// The tables written "CREATE TABLE IF NOT EXISTS name (" in schema, each body ending at a line
// that starts with ");". Each body line is judged by itself: a line opening with a table
// constraint keyword (PRIMARY KEY, UNIQUE, FOREIGN KEY, CHECK, CONSTRAINT) as a whole word is
// skipped, so a column such as checked_at is still a column.
std::vector<DeclaredTable> parse_declared_tables(std::string_view schema);

// Compares SCHEMA_SQL with the live tables and adds what can be added in place. Throws AppError
// (Database) when the guard fails or a table's columns cannot be read; columns added before that
// stay added.
SchemaDriftReport repair_schema_drift();

// After "sync_tombstones.carried" was added: the deletions recorded before it existed count as
// carried. Throws AppError on failure.
void schema_repair_follow_up(const std::vector<std::string>& added);

// What the set-up does with a report: log lines, the audit row in audit_log, the follow-up and
// the reset of deep-read ranges. Never throws.
void handle_schema_drift_report(const SchemaDriftReport& report);

// The whole set-up step: the repair and the handling of its report; a failed repair is logged.
// Never throws.
void run_schema_drift_repair();

}  // namespace orvu::db
