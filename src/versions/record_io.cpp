#include "versions/internal/record_io.hpp"

#include <set>

#include "db/sync_log.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/record_codec.hpp"

namespace orvu::versions {

std::optional<nlohmann::json> load_current_record(const db::DbGuard& db, std::string_view table,
                                                  std::string_view record_id) {
  const db::SyncTable* described = db::synced_table_spec(table);
  if (described == nullptr) return std::nullopt;
  nlohmann::json key = nlohmann::json::object();
  std::size_t piece = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = record_id.find('|', start);
    if (piece >= described->key_columns.size()) return std::nullopt;
    key[std::string(described->key_columns[piece++])] =
        std::string(record_id.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (piece != described->key_columns.size()) return std::nullopt;
  return syncfmt::load_synced_record(db, *described, key);
}

void upsert_known_columns(const db::DbGuard& db, const db::SyncTable& table,
                          const nlohmann::json& row) {
  std::vector<std::string> columns;
  for (std::string& column : db::table_columns(db, table.name))
    if (row.contains(column)) columns.push_back(std::move(column));
  syncfmt::upsert_record(db, table, row, columns);
}

void bind_json_value(db::Statement& statement, int index, const nlohmann::json& value) {
  syncfmt::bind_sql_value(statement, syncfmt::json_to_sql_value(value), index);
}

void restore_chats_of_case(const db::DbGuard& db, std::string_view case_id) {
  syncfmt::restore_case_chats(db, case_id);
}

}  // namespace orvu::versions
