/*
 * Builds one tombstone trigger per SYNC_TABLES entry and installs them all on one guarded
 * connection. Each trigger records the deleted row's table name and its record id, which is the
 * key columns joined with '|'.
 */
#include "db/triggers.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"

namespace orvu::db {

std::string tombstone_trigger_sql(const SyncTable& table) {
  std::string key;
  for (const auto& column : table.key_columns) {
    if (!key.empty()) key += " || '|' || ";
    key += "old.";
    key += column;
  }
  // INSERT OR REPLACE: a row that conflicts in sync_tombstones is replaced rather than failing the
  // delete.
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS sync_tomb_{0} AFTER DELETE ON {0} BEGIN\n"
      "  INSERT OR REPLACE INTO sync_tombstones(table_name, record_id) VALUES ('{0}', {1});\n"
      "END;",
      table.name, key);
}

void ensure_tombstone_triggers() {
  run_with_database([](const DbGuard& connection) {
    for (const auto& table : SYNC_TABLES) {
      execute_plain(connection, tombstone_trigger_sql(table));
    }
  });
}

}  // namespace orvu::db
