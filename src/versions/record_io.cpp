/*
 * Adapts the versions code to the synced-record helpers: loading a record by its text id, writing
 * a row, binding a JSON value as an SQL parameter and restoring a case's chats.
 */
#include "versions/internal/record_io.hpp"

#include <set>

#include "db/sync_log.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"

namespace orvu::versions {

std::optional<nlohmann::json> load_current_record(const db::DbGuard& db, std::string_view table,
                                                  std::string_view record_id) {
  const db::SyncTable* described = db::synced_table_spec(table);
  // An unsynced table or an id that does not split into the table's key columns gives none before
  // any read.
  if (described == nullptr) return std::nullopt;
  const auto key = syncfmt::record_key_of_id(described->key_columns, record_id);
  if (!key) return std::nullopt;
  return syncfmt::load_synced_record(db, *described, *key);
}

void upsert_known_columns(const db::DbGuard& db, const db::SyncTable& table,
                          const nlohmann::json& row) {
  std::vector<std::string> columns;
  // Only columns present both in the table and in the row are written: a row {id, title, extra}
  // against columns id, title, body writes id and title.
  for (std::string& column : db::table_columns(db, table.name))
    if (row.contains(column)) columns.push_back(std::move(column));
  syncfmt::upsert_record(db, table, row, columns);
}

void bind_json_value(db::Statement& statement, int index, const nlohmann::json& value) {
  // The JSON value is first converted to an SqlValue, then bound at the given parameter index.
  syncfmt::bind_sql_value(statement, syncfmt::json_to_sql_value(value), index);
}

void restore_chats_of_case(const db::DbGuard& db, std::string_view case_id) {
  syncfmt::restore_case_chats(db, case_id);
}

}  // namespace orvu::versions
