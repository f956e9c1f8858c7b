// The stamp a membership change writes, and the owner check of the host-people commands.
//
// Thread safety: member_updated_at and is_self_or_owner run under the caller's database guard;
// require_space_owner takes the guard itself, so its caller must not hold it.
#pragma once

#include <string>
#include <string_view>

#include "db/holder.hpp"

namespace orvu::teams {

// The `updated_at` for the person's next membership change: now, or one millisecond after the
// stored stamp when that is later, so the change wins on every member's computer. Never fails:
// a missing row or a failed read gives now, an unreadable stamp counts as the epoch.
std::string member_updated_at(const db::DbGuard& db, std::string_view space_id,
                              std::string_view user_id);

// True for the personal space (the person's own id) or when the person is an owner of the space.
bool is_self_or_owner(const db::DbGuard& db, std::string_view space_id, std::string_view person_id);

// Passes for the personal space or an owner; else "Only an owner of the team space can {action}."
// (also when the database cannot be reached). The space guard's refusals pass through.
void require_space_owner(std::string_view space_id, std::string_view action);

}  // namespace orvu::teams
