// Moving a machine's records from a personal space into a team space: the machine's registry
// row with everything that hangs on it (slots, operations log, indexes, teaching events,
// documents, knowledge nodes, pending links, cases) is gathered into temporary id sets (the share
// sets), references that would cross the two spaces are cleared, duplicates the team holds are
// merged when asked, every moved row is noted in sync_moves, and its org_id becomes the team's.
//
// Nothing here opens a transaction: the caller's (the full import's, or the share command's)
// holds every change, and rolls back on an error.
//
// Thread safety: run under the caller's database guard; the share sets belong to the one
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/holder.hpp"

namespace orvu::syncimport {

struct ShareCounts {
  std::uint64_t links_removed = 0;
  std::uint64_t nodes_unlinked = 0;
  std::uint64_t rows_moved = 0;
};

// The kind of an organizations row; none when missing or on failure.
std::optional<std::string> space_kind(const db::DbGuard& db, std::string_view space_id);

// Creates (when missing) and empties the ten share sets.
void create_share_temp_tables(const db::DbGuard& db);

// The key in lower case, then every string of the aliases text (a JSON array) in lower case.
std::vector<std::string> machine_match_keys(std::string_view key, std::string_view aliases_text);

// Fills the share sets with the source space's rows of the exact keys (registry and the tables
// that carry the key), the cases and expert statements that name a match key, and what hangs on
// them. cutoff: only rows created no later than it (none: all).
void collect_share_set(const db::DbGuard& db, std::string_view source,
                       const std::vector<std::string>& exact_keys,
                       const std::vector<std::string>& match_keys,
                       const std::optional<std::string>& cutoff, std::string_view target);

// Moves the share sets' rows into the target space (see the header comment).
ShareCounts move_share_set(const db::DbGuard& db, std::string_view source, std::string_view target,
                           std::string_view machine_id, std::string_view now, bool merge);

// True when the space holds the key in the registry or either index table.
bool machine_key_exists(const db::DbGuard& db, std::string_view space_id, std::string_view key);

struct SpaceNameAndRole {
  std::string name;
  std::string role;  // 'member' when none is known
};
// The target's name (a missing space is an error) and the source's person's role there.
SpaceNameAndRole space_name_and_role(const db::DbGuard& db, std::string_view source,
                                     std::string_view target);

// Folds the moving row into the target's row of the same table (registry aliases, system index
// paragraphs, knowledge index texts); other tables are left alone.
void merge_duplicate_row(const db::DbGuard& db, std::string_view target_space,
                         std::string_view table, std::string_view target_id,
                         std::string_view moving_id, std::string_view now);

// Folds the rows' content_md and pending_additions_md into a knowledge index, paragraph by
// paragraph, after a version snapshot of it with the reason "agent".
void merge_index_texts(const db::DbGuard& db, std::string_view space_id, std::string_view index_id,
                       const std::vector<nlohmann::json>& rows);

// Moves a machine and its sub-machines (those not changed after the move time and not already in
// the team) from source to target; answers the number of rows moved. Only into a team space.
std::uint64_t move_records_between_spaces(const db::DbGuard& db, std::string_view source,
                                          std::string_view target, std::string_view key,
                                          std::string_view moved_at, std::string_view machine_id,
                                          std::string_view now, std::set<std::string>& visited);

}  // namespace orvu::syncimport
