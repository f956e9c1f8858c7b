/*
 * require_space_owner runs the space guard, needs a signed-in person, and then lets through only
 * the personal space or an owner.
 */
#include "teams/members_stamp.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "db/spaces.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

void require_space_owner(std::string_view space_id, std::string_view action) {
  db::space_guard(space_id);
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  bool allowed = false;
  try {
    allowed = db::run_with_database(
        [&](const db::DbGuard& db) { return db::is_self_or_owner(db, space_id, *person); });
  } catch (const AppError&) {
    allowed = false;
  }
  if (!allowed) throw AppError::other(fmt::format(space_texts::OWNER_ONLY, action));
}

}  // namespace orvu::teams
