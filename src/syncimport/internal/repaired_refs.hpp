// What the import's foreign-key repair leaves in a row, so that a later import of the same
// unchanged record can tell the repair's own edits from an edit made on this computer.
//
// Thread safety: run under the caller's database guard, inside the import's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {
struct ImportScope;
}

namespace orvu::syncimport::internal {

// The user a dangling NOT NULL user reference is pointed at: the user with the space's id, the
// space's oldest user, else its first active member; none when all miss.
std::optional<std::string> resolve_reference_user(const db::DbGuard& db, std::string_view space_id);

// True when every compared column where the local row differs from the incoming one is a
// reference to a table that does not sync, the incoming value names a row this computer lacks,
// and the local value is what the repair makes of it (NULL, the space's user, the space).
bool differs_only_by_repair(const db::DbGuard& db, ImportScope& scope,
                            const syncfmt::SyncTable& table, const nlohmann::json& local,
                            const nlohmann::json& incoming,
                            const std::vector<std::string>& compared);

}  // namespace orvu::syncimport::internal
