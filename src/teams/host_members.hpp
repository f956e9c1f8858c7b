// The database side of a host member listing, as each sync of a team space records it: the
// team's people as the host lists them (the members panel's cache), what the host said about the
// signed-in person, and that person's membership row. The host is the authority, but a person
// who left by themselves is not brought back by a host that still lists them.
//
// Thread safety: under the caller's database guard; record_host_members runs one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/holder.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/team_spaces.hpp"

namespace orvu::teams {

// Marks the person removed (a row is made when missing) and clears their host role; left_at stays.
void upsert_space_member(const db::DbGuard& db, std::string_view space_id,
                         std::string_view user_id);

// AppError "The host did not list the team: …" for a failed listing, with nothing written; a
// refusal keeps the cache and marks it stale.
hosts::HostListing record_host_members(const db::DbGuard& db, std::string_view space_id,
                                       const std::optional<std::string>& user_id,
                                       const hosts::HostPeople& people);

}  // namespace orvu::teams
