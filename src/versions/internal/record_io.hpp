// One synced record read and written by its record id, through the record codec.
//
// Thread safety: run on the connection of the DbGuard the caller holds.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/holder.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"

namespace orvu::versions {

// The record's row now; none for a table that does not sync or an id with the wrong number of
// "|"-separated pieces.
std::optional<nlohmann::json> load_current_record(const db::DbGuard& db, std::string_view table,
                                                  std::string_view record_id);

// Writes the members of row that are columns of the table now; a row with the same key is
// updated, so a column the row lacks keeps its value (or its default on insert).
void upsert_known_columns(const db::DbGuard& db, const db::SyncTable& table,
                          const nlohmann::json& row);

// Binds a row member as the codec turns JSON into a column value.
void bind_json_value(db::Statement& statement, int index, const nlohmann::json& value);

// Binds the chats that the case's deletion unbound to it again.
void restore_chats_of_case(const db::DbGuard& db, std::string_view case_id);

}  // namespace orvu::versions
