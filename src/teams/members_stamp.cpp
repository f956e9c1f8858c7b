#include "teams/members_stamp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "teams/space_texts.hpp"

namespace orvu::teams {

std::string member_updated_at(const db::DbGuard& db, std::string_view space_id,
                              std::string_view user_id) {
  const std::int64_t now = core::now_ms();
  std::int64_t candidate = 0;
  try {
    db::Statement st(db,
                     "SELECT updated_at FROM space_members WHERE space_id = ?1 AND user_id = ?2");
    st.bind_all(space_id, user_id);
    if (st.step()) {
      const auto stored = st.column_optional_text(0);
      const auto parsed = stored ? core::parse_time_ms(*stored) : std::nullopt;
      candidate = parsed ? *parsed + 1 : 1;
    }
  } catch (const AppError&) {
    candidate = 0;
  }
  if (auto text = core::format_time_ms(std::max(now, candidate))) return *text;
  return core::now_iso();
}

bool is_self_or_owner(const db::DbGuard& db, std::string_view space_id,
                      std::string_view person_id) {
  if (space_id == person_id) return true;
  db::Statement st(db, "SELECT role FROM space_members WHERE space_id = ?1 AND user_id = ?2");
  st.bind_all(space_id, person_id);
  return st.step() && st.column_optional_text(0) == "owner";
}

void require_space_owner(std::string_view space_id, std::string_view action) {
  db::space_guard(space_id);
  const auto person = core::registry_context();
  if (!person) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  bool allowed = false;
  try {
    allowed = db::run_with_database(
        [&](const db::DbGuard& db) { return is_self_or_owner(db, space_id, *person); });
  } catch (const AppError&) {
    allowed = false;
  }
  if (!allowed) throw AppError::other(fmt::format(space_texts::OWNER_ONLY, action));
}

}  // namespace orvu::teams
