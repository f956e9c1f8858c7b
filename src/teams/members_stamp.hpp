// The stamp a membership change writes, and the owner check of the host-people commands.
//
// Thread safety: member_updated_at and is_self_or_owner run under the caller's database guard;
// require_space_owner takes the guard itself, so its caller must not hold it.
#pragma once

#include <string>
#include <string_view>

#include "db/holder.hpp"
#include "db/spaces.hpp"

namespace orvu::teams {

// The membership stamp and the owner check live with the space queries, where the git sync
// commands (which cannot include this folder) use them too.
using db::is_self_or_owner;
using db::member_updated_at;

// Passes for the personal space or an owner; else "Only an owner of the team space can {action}."
// (also when the database cannot be reached). The space guard's refusals pass through.
void require_space_owner(std::string_view space_id, std::string_view action);

}  // namespace orvu::teams
