// The record codec: table rows to row objects and back, and the row-level database operations
// that the import, the merge and the trash restore perform on the synced tables.
//
// Statements are built from SYNC_TABLES (names and conditions of this program) and from column
// names that the caller has checked against the local table (table_columns): values from record
// files are only ever bound, never written into SQL text. Nothing here opens a transaction: every
// operation runs inside whatever the caller began.
//
// Thread safety: the caller holds the database guard; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::db {
class Statement;
}

namespace orvu::syncfmt {

// The value of a result column as SQLite stores it.
ColumnValue column_value(const db::Statement& statement, int index);
void bind_sql_value(db::Statement& statement, const ColumnValue& value, int index);

// row_to_json: the statement's current row as a row object, every column by its result name.
nlohmann::json row_to_json(const db::Statement& statement);

// The local row with the key columns' values of `row` (only those are read); none when there is
// no such row.
std::optional<nlohmann::json> load_synced_record(const db::DbGuard& db, const SyncTable& table,
                                                 const nlohmann::json& row);

// INSERT of the listed columns (each must be a column of the local table) with ON CONFLICT on
// the key columns when the table upserts: DO UPDATE of the listed non-key columns, or DO NOTHING
// when every listed column is a key column. A column the row lacks is NULL. Rows changed.
std::uint64_t upsert_record(const db::DbGuard& db, const SyncTable& table,
                            const nlohmann::json& row, std::span<const std::string> columns);

// Whether an incoming row satisfies the table's scope for the space, without a row in the table:
// the local columns named anywhere in the scope text are fed in as a one-row derived table named
// like the table. False without running anything when the scope names none of them.
bool row_in_scope(const db::DbGuard& db, const SyncTable& table, const nlohmann::json& row,
                  const std::set<std::string, std::less<>>& local_columns,
                  std::string_view space_id);

// Whether a local row with these key values lies inside (inside = true) or outside the space's
// scope; a scope that evaluates to NULL counts as outside.
bool key_row_in_scope(const db::DbGuard& db, const SyncTable& table, std::string_view space_id,
                      std::span<const ColumnValue> key_values, bool inside);

// Reads a file of a sync folder by its tree path; none when missing or unreadable.
using FolderReader = std::function<std::optional<std::string>(std::string_view path)>;
FolderReader folder_reader(std::filesystem::path root);

// True when the folder holds a tombstone of the record (same table and id, byte for byte) that is
// not older than the local row; the table must have one key column and the row must exist. A
// table without a timestamp column is covered by any such tombstone.
bool tombstone_covers_row(const db::DbGuard& db, const FolderReader& read, const SyncTable& table,
                          std::string_view record_id);
bool tombstone_covers_row(const db::DbGuard& db, const std::filesystem::path& root,
                          const SyncTable& table, std::string_view record_id);

// One foreign key of a table whose target is a synced table.
struct SyncedReference {
  std::string target_table;
  std::string column;
  std::string target_column;  // "id" when the key names none
  bool operator==(const SyncedReference&) const = default;
};
// In the order the database lists the table's foreign keys. `table` must be a synced table's
// name or another name of this program (it goes into a PRAGMA).
std::vector<SyncedReference> synced_references(const db::DbGuard& db, std::string_view table);

bool find_parent_id_column(std::span<const std::string> columns);

// When a case comes back: binds again the chats that its deletion unbound (and that no other case
// took meanwhile), then forgets them. Nothing when chat_sessions lacks investigation_id or the
// case does not exist.
void restore_case_chats(const db::DbGuard& db, std::string_view case_id);

}  // namespace orvu::syncfmt
