/*
 * Lists the team spaces the signed-in person was removed from whose data is still on this
 * computer, and removes that data. Listing reads the removed member rows and drops any space whose
 * leave marker is still pending. A space with a UUID id is kept only when another account is in it
 * or some trace of it remains. Removal holds the sync lock and checks the marker and membership
 * inside the database. It deletes the rows there and returns the paths, and the files and git
 * setup are deleted after the database work ends.
 */
#include "teams/former.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"
#include "hosts/git_config.hpp"
#include "teams/leave_marker.hpp"
#include "teams/membership.hpp"
#include "teams/space_data.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

namespace fs = std::filesystem;

namespace {

// Any AppError from the query, such as a missing table, counts as false, so a failing read never
// makes a space look as if it still had data.
bool exists_quietly(const db::DbGuard& db, std::string_view sql, std::string_view a,
                    std::optional<std::string_view> b = std::nullopt) {
  try {
    return b ? db::query_bool(db, sql, a, *b) : db::query_bool(db, sql, a);
  } catch (const AppError&) {
    return false;
  }
}

// A folder that is missing or cannot be read counts as empty.
bool folder_has_entry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// Whether anything of the space is still on this computer; the first trace found decides.
bool space_leaves_traces(const db::DbGuard& db, const fs::path& app_dir,
                         const std::string& space_id, const std::string& person) {
  // Synced tables without an org_id column are skipped, because the query would name a column that
  // is not there.
  for (const db::SyncTable& table : db::SYNC_TABLES)
    if (table_has_column(db, table.name, "org_id") &&
        exists_quietly(db,
                       fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE org_id = ?1)", table.name),
                       space_id))
      return true;
  // Chat sessions are matched on both the space and the person, whose id is compared with org_id
  // here.
  if (table_has_column(db, "chat_sessions", "space_id") &&
      exists_quietly(db,
                     "SELECT EXISTS(SELECT 1 FROM chat_sessions WHERE space_id = ?1 AND org_id = "
                     "?2)",
                     space_id, person))
    return true;
  if (exists_quietly(db, "SELECT EXISTS(SELECT 1 FROM deleted_records WHERE org_id = ?1)",
                     space_id))
    return true;
  std::error_code ec;
  if (fs::is_directory(core::space_sync_dir(app_dir, space_id, true).dir, ec)) return true;
  return folder_has_entry(app_dir / "workspace" / space_id);
}

std::vector<FormerSpace> list_former_spaces(const db::DbGuard& db, const fs::path& app_dir,
                                            const std::string& person) {
  std::vector<FormerSpace> rows;
  {
    // Only rows with status 'removed' in spaces of kind 'team' qualify, and the third column turns
    // left_at into the left flag. The block ends the statement before the per-row queries below
    // run.
    db::Statement st(db,
                     "SELECT o.id, o.name, m.left_at IS NOT NULL, m.left_at FROM space_members m "
                     "JOIN organizations o ON o.id = m.space_id WHERE m.user_id = ?1 AND m.status "
                     "= 'removed' AND o.kind = 'team' ORDER BY o.name");
    st.bind_all(person);
    while (st.step())
      rows.push_back({st.column_text(0), st.column_text(1), st.column_int(2) != 0,
                      st.column_optional_text(3), false});
  }
  std::vector<FormerSpace> listed;
  for (FormerSpace& row : rows) {
    const MarkerState state = leave_marker_state(app_dir, row.space_id, person);
    // A pending leave is not offered for removal yet. An own stale marker still lists the space,
    // flagged as unconfirmed.
    if (state == MarkerState::Pending) continue;
    row.unconfirmed = state == MarkerState::OwnStale;
    // Because of short-circuiting, a non-UUID id is listed without a trace search. A space for
    // which other_account_in_space holds is also listed without one.
    if (!core::is_uuid(row.space_id) || other_account_in_space(db, row.space_id, person) ||
        space_leaves_traces(db, app_dir, row.space_id, person))
      listed.push_back(std::move(row));
  }
  return listed;
}

std::vector<fs::path> remove_former_space(const db::DbGuard& db, const std::string& space_id,
                                          const fs::path& app_dir, const std::string& person) {
  const std::string name = team_space_name(db, space_id);
  // The checks run in this order: unsettled leave, never a member, still a member, another account
  // present. The first one that fails decides the message.
  if (leave_marker_state(app_dir, space_id, person) == MarkerState::Pending)
    throw AppError::other(fmt::format(space_texts::REMOVE_NOT_SETTLED, name));
  const auto row = read_member_row(db, space_id, person);
  if (!row) throw AppError::other(fmt::format(space_texts::REMOVE_NEVER_IN, name));
  if (row->status != "removed")
    throw AppError::other(fmt::format(space_texts::REMOVE_STILL_IN, name));
  if (other_account_in_space(db, space_id, person))
    throw AppError::other(fmt::format(space_texts::REMOVE_OTHER_ACCOUNT, name));
  // Only database rows are removed here. The returned paths are deleted by the caller after
  // run_with_database returns.
  return remove_left_space_data(db, app_dir, space_id, person);
}

}  // namespace

nlohmann::ordered_json space_former() {
  const auto person = core::registry_context();
  if (!person) return nlohmann::ordered_json::array();
  const fs::path app_dir = core::app_data_dir();
  return json::write(db::run_with_database(
      [&](const db::DbGuard& db) { return list_former_spaces(db, app_dir, *person); }));
}

RemoveDataOutcome space_remove_data(const gitsync::SpaceArgs& args) {
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  const fs::path app_dir = core::app_data_dir();
  if (!core::is_uuid(args.org_id)) throw AppError::other(space_texts::NOT_A_TEAM_SPACE);

  // The lock lives until the function returns, so it covers the database removal and the file and
  // git cleanup. Failing to take it is reported as a running sync.
  std::optional<core::SyncLockGuard> lock;
  try {
    lock.emplace(core::sync_lock_acquire());
  } catch (const AppError&) {
    throw AppError::other(space_texts::REMOVE_SYNC_RUNNING);
  }
  RemoveDataOutcome outcome;
  // When another account's leave marker is stale and has a second line, a leave event built from
  // both marker lines is returned for the caller to report.
  if (leave_marker_state(app_dir, args.org_id, *person) == MarkerState::OthersStale) {
    const auto lines = read_marker_lines(app_dir, args.org_id);
    if (lines && lines->second)
      outcome.others_leave =
          gitsync::SpaceLeftEvent{args.org_id, *lines->second, lines->first, true};
  }
  const std::vector<fs::path> paths = db::run_with_database([&](const db::DbGuard& db) {
    return remove_former_space(db, args.org_id, app_dir, *person);
  });
  hosts::remove_listed_paths(paths);
  hosts::remove_space_git_setup(app_dir, core::space_sync_dir(app_dir, args.org_id, true));
  hosts::forget_space_status(args.org_id);
  return outcome;
}

}  // namespace orvu::teams
