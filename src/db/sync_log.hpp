// Two database helpers shared by the sync, the set-up and the migrations: the sync log's rows
// and the columns a table really has in this database.
//
// Thread safety: both run on a connection whose guard the caller holds; neither locks.
// Failures are thrown as AppError of kind Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"

namespace orvu::db {

// kind is 'export', 'import' or 'sync' (the table's CHECK refuses others). The report is stored
// as compact JSON text in the key order it has (an nlohmann::json comes sorted). Returns the
// number of rows inserted (1).
std::uint64_t insert_sync_log(const DbGuard& connection, std::string_view space_id,
                              std::string_view kind, std::string_view path,
                              std::optional<std::string> peer_machine,
                              const nlohmann::ordered_json& report);

// Column names in declaration order; empty for a table that does not exist. table_name goes
// into the statement as it stands: pass only names the program itself supplies.
std::vector<std::string> table_columns(const DbGuard& connection, std::string_view table_name);

}  // namespace orvu::db
