// The steps of the full import, each over the one source and inside the import's transaction.
// Unreadable, foreign or misplaced files are warnings in the report; reading errors and database
// errors are thrown and roll the whole import back.
//
// Thread safety: run under the caller's database guard, on the import's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/holder.hpp"

namespace orvu::syncfmt {
struct MemberFile;
}

namespace orvu::syncimport {

class Source;
struct ImportContext;
struct ImportReport;
struct ImportScope;

// restored/: lifts local tombstones that a restore is not older than and keeps the restores.
// Answers the ids of the cases whose tombstone was lifted, in file order.
std::vector<std::string> apply_restore_files(const db::DbGuard& db, const Source& source,
                                             const ImportScope& scope, ImportReport& report);

// tombstones/: deletes local rows not edited after the deletion nor restored since, and keeps
// each deletion as carried.
void apply_tombstones(const db::DbGuard& db, const Source& source, const ImportScope& scope,
                      ImportReport& report);

// moved/ (personal space): makes unknown team spaces and memberships, moves single rows, notes
// every move in sync_moves.
void apply_move_files(const db::DbGuard& db, const Source& source, std::string_view space_id,
                      ImportReport& report);

// The machine moves noted in sync_moves whose team has the person as an active member: their
// records still in the personal space move. Answers the rows moved.
std::uint64_t apply_moves(const db::DbGuard& db, const ImportContext& context);

// name.json and members/ (team space).
void apply_members(const db::DbGuard& db, const Source& source, std::string_view space_id,
                   ImportReport& report);
void apply_member_file(const db::DbGuard& db, std::string_view space_id,
                       const syncfmt::MemberFile& file, bool not_owner_here, ImportReport& report);

// Parses and is not later than now.
bool is_past_time(std::string_view text);

}  // namespace orvu::syncimport
