/*
 * Reads and writes membership rows of space_members for leaving and rejoining, and checks member
 * files read from the repository. remove_space_member and reactivate_member are the two writes,
 * each stamped with member_updated_at. last_owner_check decides whether a person may leave at all.
 * The member-file helpers take a possibly null list, where null means the files could not be read.
 */
#include "teams/membership.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

// Throws NOT_A_TEAM_SPACE both for an unknown id and for a space that is not of kind team.
std::string team_space_name(const db::DbGuard& db, std::string_view space_id) {
  db::Statement st(db, "SELECT name FROM organizations WHERE id = ?1 AND kind = 'team'");
  st.bind_all(space_id);
  if (!st.step()) throw AppError::other(space_texts::NOT_A_TEAM_SPACE);
  return st.column_text(0);
}

// Every column may be NULL; none when the person has no row in the space.
std::optional<MemberRow> read_member_row(const db::DbGuard& db, std::string_view space_id,
                                         std::string_view user_id) {
  db::Statement st(db,
                   "SELECT role, status, updated_at, left_at FROM space_members WHERE space_id = "
                   "?1 AND user_id = ?2");
  st.bind_all(space_id, user_id);
  if (!st.step()) return std::nullopt;
  return MemberRow{st.column_optional_text(0), st.column_optional_text(1),
                   st.column_optional_text(2), st.column_optional_text(3)};
}

MemberRow remove_space_member(const db::DbGuard& db, std::string_view space_id,
                              std::string_view user_id, std::string_view left_at) {
  // The row is read before the update, so the caller gets the role and status from before the
  // leave.
  auto row = read_member_row(db, space_id, user_id);
  if (!row) throw AppError::other(space_texts::NOT_A_MEMBER);
  const std::string stamp = db::member_updated_at(db, space_id, user_id);
  db::Statement(db,
                "UPDATE space_members SET status = 'removed', left_at = ?1, updated_at = ?2 WHERE "
                "space_id = ?3 AND user_id = ?4")
      .bind_all(left_at, stamp, space_id, user_id)
      .run();
  // The host's record of this person goes too, but only where the space_host_me table has a
  // user_id column.
  if (table_has_column(db, "space_host_me", "user_id"))
    db::Statement(db, "DELETE FROM space_host_me WHERE space_id = ?1 AND user_id = ?2")
        .bind_all(space_id, user_id)
        .run();
  return *row;
}

void reactivate_member(const db::DbGuard& db, std::string_view space_id, std::string_view user_id,
                       std::string_view role, std::string_view after) {
  // joined_at and updated_at come from time_after_all with the removal's own time as the one to
  // follow: the first from the current time, the second from the membership stamp.
  const std::vector<std::string> others{std::string(after)};
  const std::string joined = core::time_after_all(core::now_iso(), others);
  const std::string stamp =
      core::time_after_all(db::member_updated_at(db, space_id, user_id), others);
  db::Statement(db,
                "UPDATE space_members SET status = 'active', role = ?1, left_at = NULL, joined_at "
                "= ?2, updated_at = ?3 WHERE space_id = ?4 AND user_id = ?5")
      .bind_all(role, joined, stamp, space_id, user_id)
      .run();
}

std::optional<std::string> last_owner_check(const db::DbGuard& db, std::string_view space_id,
                                            std::string_view user_id) {
  const std::string name = team_space_name(db, space_id);
  const auto row = read_member_row(db, space_id, user_id);
  // Checked in order: no row, a row not active, no other active member (ONLY_MEMBER for an owner,
  // LAST_ONE otherwise), then an owner with no other active owner. For example, an owner with one
  // active plain member gets ONLY_OWNER, while a plain member beside an active owner passes.
  if (!row) return fmt::format(space_texts::NOT_A_MEMBER_OF, name);
  if (row->status != "active") return fmt::format(space_texts::NO_LONGER_IN, name);
  const bool owner = row->role == "owner";
  const auto others = db::query_int(db,
                                    "SELECT count(*) FROM space_members WHERE space_id = "
                                    "?1 AND user_id <> ?2 AND status = 'active'",
                                    space_id, user_id)
                          .value_or(0);
  if (others == 0)
    return owner ? fmt::format(space_texts::ONLY_MEMBER, name)
                 : fmt::format(space_texts::LAST_ONE, name);
  if (owner && db::query_int(db,
                             "SELECT count(*) FROM space_members WHERE space_id = ?1 AND "
                             "user_id <> ?2 AND role = 'owner' AND status = 'active'",
                             space_id, user_id)
                       .value_or(0) == 0)
    return fmt::format(space_texts::ONLY_OWNER, name);
  return std::nullopt;
}

bool other_account_in_space(const db::DbGuard& db, std::string_view space_id,
                            std::string_view user_id) {
  // The join on users means only active members that also have a users row count.
  return db::query_bool(db,
                        "SELECT EXISTS(SELECT 1 FROM space_members m JOIN users u ON u.id = "
                        "m.user_id WHERE m.space_id = ?1 AND m.user_id <> ?2 AND m.status "
                        "= 'active')",
                        space_id, user_id);
}

bool table_has_column(const db::DbGuard& db, std::string_view table, std::string_view column) {
  try {
    // Column 1 of SQLite's table_info rows is the column name; a missing table yields no rows, and
    // any error counts as the column not being there.
    db::Statement st(db, fmt::format("PRAGMA table_info({})", table));
    while (st.step())
      if (st.column_optional_text(1) == column) return true;
  } catch (const AppError&) {
  }
  return false;
}

// The first file with this user id; null when the list is null or has no match.
const syncfmt::MemberFile* find_member_file(const std::vector<syncfmt::MemberFile>* files,
                                            std::string_view user_id) {
  if (!files) return nullptr;
  for (const syncfmt::MemberFile& file : *files)
    if (file.user_id == user_id) return &file;
  return nullptr;
}

bool member_file_removed(const syncfmt::MemberFile* file) {
  return file && file->status == "removed";
}

const syncfmt::MemberFile* member_file_can_write(const syncfmt::MemberFile* file) {
  // Only an active owner or member file counts; any other role or status yields null.
  if (file && file->status == "active" && (file->role == "owner" || file->role == "member"))
    return file;
  return nullptr;
}

bool no_other_active_owner(const std::vector<syncfmt::MemberFile>* files,
                           std::string_view user_id) {
  // A null list answers false, so unread files never count as proof that this person is the last
  // owner.
  if (!files) return false;
  for (const syncfmt::MemberFile& file : *files)
    if (file.user_id != user_id && file.role == "owner" && file.status == "active") return false;
  return true;
}

}  // namespace orvu::teams
