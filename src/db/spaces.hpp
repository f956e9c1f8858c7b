// The space queries: whether a space is a team space, its workspace bookkeeping key, a person's
// role in it, and the space guard that decides whether the signed-in person may act on it.
// The folder names and roles themselves are in core/spaces.hpp.
//
// Thread safety: any thread. Functions taking a `const DbGuard&` run under the caller's guard;
// space_guard and signed_in_space_dir take the guard themselves, so their caller must not hold it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/spaces.hpp"
#include "db/holder.hpp"

namespace orvu::db {

// True when `organizations` has the id with kind 'team'; any failure gives false.
bool is_team_space(const DbGuard& db, std::string_view space_id);

// Whether the host's member list is the authority for the space's members: the space has
// `host_members_at` or a `space_host_me` row. False on any failure or a missing space.
bool host_members_known(const DbGuard& db, std::string_view space_id);

// "workspace" for the personal space (and any id that is no team space), "workspace@<id>" for a
// team space. Never fails.
std::string workspace_scope_key(const DbGuard& db, std::string_view space_id);

// The folder of the space the page named, its kind read under the database guard. A blank id
// fails with "No one is signed in"; the guard's failures and "Not a team space" pass through. An
// id that names no space gets the personal folder.
core::SpaceFolder signed_in_space_dir(const std::filesystem::path& app_data_dir,
                                      std::string_view space_id);

// The person's role in the space. The host's word (space_host_me) comes first, and a row there
// with no role means the host no longer lists them; without such a row, the active member row.
// Any database failure gives none.
std::optional<core::SpaceRole> space_role(const DbGuard& db, std::string_view space_id,
                                          std::string_view user_id);

// True for the person's own personal space (the id byte for byte) and for a team space where
// they are an owner; false otherwise, a failure included.
bool is_self_or_owner(const DbGuard& db, std::string_view space_id, std::string_view person_id);

// The `updated_at` to write for the person's next change of their member row: now, or one
// millisecond after the stored stamp when that is later (an unreadable stamp counts as the
// epoch). Never fails.
std::string member_updated_at(const DbGuard& db, std::string_view space_id,
                              std::string_view user_id);

// Passes when someone is signed in and the space is their personal space (the signed-in id, byte
// for byte) or a team space where they hold a role. Otherwise Other "No one is signed in" or
// "This space is not one of yours.", the latter also for any database failure on the way.
void space_guard(std::string_view space_id);

}  // namespace orvu::db
