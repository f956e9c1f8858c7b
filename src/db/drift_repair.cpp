/*
 * Reads each table's column lines out of SCHEMA_SQL, compares them by name, ASCII case folded,
 * with the live columns, and adds missing ones with ALTER TABLE ADD COLUMN under one database
 * guard. parse_declared_tables feeds repair_schema_drift. handle_schema_drift_report then logs
 * every entry, writes one audit row, runs the tombstone follow-up and, when kb_nodes gained a
 * column, resets deep-read ranges. run_schema_drift_repair chains the two, and each later step
 * catches its own AppError so one failure does not stop the rest.
 */
#include "db/drift_repair.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/holder.hpp"
#include "db/setup.hpp"
#include "db/statement.hpp"
#include "db/sync_log.hpp"

namespace orvu::db {

namespace {

// Matched byte for byte, case and single spaces included; a table written in any other way is not
// read.
constexpr std::string_view TABLE_MARKER = "CREATE TABLE IF NOT EXISTS ";
constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

constexpr std::array<std::string_view, 5> CONSTRAINT_KEYWORDS = {
    "PRIMARY KEY", "UNIQUE", "FOREIGN KEY", "CHECK", "CONSTRAINT"};

// All-white text gives an empty view.
std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

bool is_name_char(char c) {
  // Bytes of non-ASCII characters count as name characters, as SQLite's tokenizer treats them.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// A table constraint opens with its keyword as a whole word; "checked_at TEXT" merely starts with
// the letters of CHECK and is a column.
bool is_table_constraint(std::string_view line) {
  // Example: "CHECKED_AT TEXT" starts with CHECK, but the next byte E is a name character, so it
  // is a column. "CHECK (x > 0)" and "UNIQUE(a, b)" are constraints.
  const std::string upper = ascii_upper(line);
  for (std::string_view keyword : CONSTRAINT_KEYWORDS) {
    if (upper.starts_with(keyword) &&
        (upper.size() == keyword.size() || !is_name_char(upper[keyword.size()])))
      return true;
  }
  return false;
}

std::optional<DeclaredColumn> parse_column_line(std::string_view raw) {
  // Everything from the first "--" on is dropped before trimming.
  std::string_view line = raw.substr(0, raw.find("--"));
  line = trim(line);
  while (!line.empty() && line.back() == ',') line.remove_suffix(1);
  line = trim(line);
  if (line.empty() || is_table_constraint(line)) return std::nullopt;
  // The name ends at the first white space, or is the whole line when there is none; the quotes of
  // "order" TEXT are stripped.
  std::string_view name = line.substr(0, line.find_first_of(WHITE_SPACE));
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return DeclaredColumn{std::string(name), std::string(line)};
}

bool is_live(const std::vector<std::string>& live, std::string_view name) {
  return std::any_of(live.begin(), live.end(),
                     [&](const std::string& column) { return ascii_iequal(column, name); });
}

// Adds one missing column or says why it cannot be added.
void mend_column(const DbGuard& connection, const DeclaredTable& table,
                 const DeclaredColumn& column, SchemaDriftReport& report) {
  // Refused before any statement runs: PRIMARY KEY anywhere in the definition, or UNIQUE after a
  // blank, so a column named unique_x at the line start does not trip it.
  const std::string upper = ascii_upper(column.definition);
  if (upper.find("PRIMARY KEY") != std::string::npos ||
      upper.find(" UNIQUE") != std::string::npos) {
    report.unrepaired.push_back(fmt::format("{}.{}: key or unique columns cannot be added in place",
                                            table.name, column.name));
    return;
  }
  // NOT NULL passes when DEFAULT appears anywhere in the line; an ALTER that still fails lands in
  // unrepaired through the catch below.
  if (upper.find("NOT NULL") != std::string::npos && upper.find("DEFAULT") == std::string::npos) {
    report.unrepaired.push_back(fmt::format(
        "{}.{}: NOT NULL without a DEFAULT cannot be added in place", table.name, column.name));
    return;
  }
  try {
    execute_plain(connection,
                  fmt::format("ALTER TABLE {} ADD COLUMN {}", table.name, column.definition));
    report.added.push_back(fmt::format("{}.{}", table.name, column.name));
  } catch (const AppError& e) {
    // An error naming a duplicate column is dropped, so that column is listed neither as added nor
    // as unrepaired.
    if (e.detail().find("duplicate column") != std::string::npos) return;
    report.unrepaired.push_back(fmt::format("{}.{}: {}", table.name, column.name, e.detail()));
  }
}

void write_audit_row(const SchemaDriftReport& report) {
  nlohmann::ordered_json diff;
  // ordered_json keeps "added" before "unrepaired" in the stored text; the row gets a fresh UUID
  // as its id.
  diff["added"] = report.added;
  diff["unrepaired"] = report.unrepaired;
  try {
    run_statement(
        "INSERT INTO audit_log (id, entity_type, entity_id, action, diff) "
        "VALUES (?, 'schema', 'schema.sql', 'repair', ?)",
        {core::new_uuid_v4(), diff.dump()});
  } catch (const AppError&) {
    // The audit row is a record of the repair, not part of it.
  }
}

// Touches only documents whose ranges are not "[]" and that have no kb_nodes row; a failure is
// logged, not thrown.
void reset_deep_read_ranges() {
  try {
    std::uint64_t changed = run_statement(
        "UPDATE kb_documents SET deep_read_ranges = '[]', extraction_state = 'none' "
        "WHERE deep_read_ranges != '[]' AND NOT EXISTS "
        "(SELECT 1 FROM kb_nodes n WHERE n.document_id = kb_documents.id)",
        {});
    if (changed > 0)
      log::warn(log::TARGET_SEED,
                "schema repair: reset deep-read ranges on {} document(s) that hold no nodes",
                changed);
  } catch (const AppError& e) {
    log::warn(log::TARGET_SEED, "schema repair: range reset failed: {}", e.detail());
  }
}

}  // namespace

// A missing marker, "(" or closing "\n);" ends the scan and keeps the tables found so far. The
// next search starts at the close of the current body.
std::vector<DeclaredTable> parse_declared_tables(std::string_view schema) {
  std::vector<DeclaredTable> tables;
  size_t cursor = 0;
  for (;;) {
    size_t marker = schema.find(TABLE_MARKER, cursor);
    if (marker == std::string_view::npos) break;
    size_t name_start = marker + TABLE_MARKER.size();
    size_t open = schema.find('(', name_start);
    if (open == std::string_view::npos) break;
    size_t body_start = open + 1;
    size_t body_end = schema.find("\n);", body_start);
    if (body_end == std::string_view::npos) break;

    // The name is the trimmed text between the marker and the first "(", so "CREATE TABLE IF NOT
    // EXISTS notes (" yields "notes".
    DeclaredTable table{std::string(trim(schema.substr(name_start, open - name_start))), {}};
    std::string_view body = schema.substr(body_start, body_end - body_start);
    size_t line_start = 0;
    // The <= lets the last line be read when the body does not end in a newline; an empty line
    // yields no column.
    while (line_start <= body.size()) {
      size_t line_end = body.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = body.size();
      if (auto column = parse_column_line(body.substr(line_start, line_end - line_start)))
        table.columns.push_back(std::move(*column));
      line_start = line_end + 1;
    }
    tables.push_back(std::move(table));
    cursor = body_end;
  }
  return tables;
}

SchemaDriftReport repair_schema_drift() {
  const std::vector<DeclaredTable> tables = parse_declared_tables(SCHEMA_SQL);
  // The schema text is parsed before the guard is taken; every read and ALTER runs under the one
  // guard.
  return run_with_database([&](const DbGuard& connection) {
    SchemaDriftReport report;
    for (const DeclaredTable& table : tables) {
      const std::vector<std::string> live = table_columns(connection, table.name);
      // No live columns is taken as a missing table, and its declared columns are not tried.
      if (live.empty()) {
        report.unrepaired.push_back(fmt::format("{} (table missing)", table.name));
        continue;
      }
      for (const DeclaredColumn& column : table.columns) {
        if (!is_live(live, column.name)) mend_column(connection, table, column, report);
      }
    }
    return report;
  });
}

void schema_repair_follow_up(const std::vector<std::string>& added) {
  // Matches the exact "table.column" text that mend_column puts in added. The column was only just
  // added, so every tombstone row already there is marked.
  if (std::find(added.begin(), added.end(), "sync_tombstones.carried") == added.end()) return;
  std::uint64_t marked = run_statement("UPDATE sync_tombstones SET carried = 1", {});
  log::info(log::TARGET_SEED, "schema repair: {} earlier deletion(s) marked as carried", marked);
}

void handle_schema_drift_report(const SchemaDriftReport& report) {
  for (const std::string& text : report.added)
    log::warn(log::TARGET_SEED, "schema repair: {}", text);
  for (const std::string& text : report.unrepaired)
    log::error(log::TARGET_SEED, "schema drift NOT repaired: {}", text);
  // Log lines come first; a report with nothing in it writes no audit row and runs no follow-up.
  if (report.empty()) return;

  write_audit_row(report);
  try {
    schema_repair_follow_up(report.added);
  } catch (const AppError& e) {
    log::warn(log::TARGET_SEED, "schema repair follow-up failed: {}", e.detail());
  }
  // Nodes gained columns: documents marked as read in depth but holding no node are read again.
  bool node_columns_added =
      std::any_of(report.added.begin(), report.added.end(),
                  [](const std::string& text) { return text.starts_with("kb_nodes."); });
  if (node_columns_added) reset_deep_read_ranges();
}

void run_schema_drift_repair() {
  try {
    // Only AppError is caught; when the repair throws, the whole handling step is skipped, audit
    // row included.
    handle_schema_drift_report(repair_schema_drift());
  } catch (const AppError& e) {
    log::error(log::TARGET_APP, "schema drift repair failed: {}", e.display());
  }
}

}  // namespace orvu::db
