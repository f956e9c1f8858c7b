// A person's membership rows of a team space as the leave, former-space and removal code read
// and change them: the space's name, a person's row, marking it removed or active again, the
// refusals that keep the last member or owner in, and tests on the repository's member files.
//
// Thread safety: every function runs under the caller's database guard and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/holder.hpp"
#include "hosts/team_spaces.hpp"
#include "syncfmt/description_files.hpp"

namespace orvu::teams {

using MemberRow = hosts::MembershipRow;

// The name of the team space; Other "That is not a team space." without one.
std::string team_space_name(const db::DbGuard& db, std::string_view space_id);

std::optional<MemberRow> read_member_row(const db::DbGuard& db, std::string_view space_id,
                                         std::string_view user_id);

// Marks the row removed with left_at and a stamp later than the stored one, and forgets what the
// host said about the person. The row as it was; "You are not a member of this team space."
// without one.
MemberRow remove_space_member(const db::DbGuard& db, std::string_view space_id,
                              std::string_view user_id, std::string_view left_at);

// Active again with the role after a leave (started at `after`) that did not take; joined_at and
// the stamp both come after the leave.
void reactivate_member(const db::DbGuard& db, std::string_view space_id, std::string_view user_id,
                       std::string_view role, std::string_view after);

// None when the person may leave; else the text that says why not. A missing team space is the
// error "That is not a team space.".
std::optional<std::string> last_owner_check(const db::DbGuard& db, std::string_view space_id,
                                            std::string_view user_id);

// Another account of this computer (one with a users row) is still an active member.
bool other_account_in_space(const db::DbGuard& db, std::string_view space_id,
                            std::string_view user_id);

// True when the table has the column; any failure gives false. The table name comes from the
// system's own lists, never from outside.
bool table_has_column(const db::DbGuard& db, std::string_view table, std::string_view column);

// Tests on the member files read from the space's repository.
const syncfmt::MemberFile* find_member_file(const std::vector<syncfmt::MemberFile>* files,
                                            std::string_view user_id);
bool member_file_removed(const syncfmt::MemberFile* file);
const syncfmt::MemberFile* member_file_can_write(const syncfmt::MemberFile* file);
// False when no list could be read; else true when no other person's file is an active owner.
bool no_other_active_owner(const std::vector<syncfmt::MemberFile>* files, std::string_view user_id);

}  // namespace orvu::teams
