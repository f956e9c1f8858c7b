/*
 * Answers questions about spaces, which are rows of organizations: whether a space is a team, what
 * role a user holds in it, its scope key, its sync folder, and the next updated_at for a member
 * row. Most reads go through first_row_or, which turns a missing row or a database error into a
 * value-initialized "no". space_role checks the host's list in space_host_me first and falls back
 * to the active rows of space_members. Functions that take a DbGuard run under the caller's guard.
 * signed_in_space_dir and space_guard take the database themselves through run_with_database.
 */
#include "db/spaces.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"

namespace orvu::db {

namespace {

// These queries answer "no" on any failure rather than failing their caller.
template <class Read>
auto first_row_or(const DbGuard& db, std::string_view sql, std::string_view a,
                  std::optional<std::string_view> b, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  // Binds a to ?1 and, when b is given, b to ?2, and reads only the first row. No row and any
  // AppError both give a value-initialized result: false, 0, or an empty optional.
  try {
    Statement statement(db, sql);
    statement.bind(1, a);
    if (b) statement.bind(2, *b);
    if (!statement.step()) return {};
    return read(statement);
  } catch (const AppError&) {
    return {};
  }
}

}  // namespace

bool is_team_space(const DbGuard& db, std::string_view space_id) {
  if (db.connection() == nullptr) return false;
  // Only a row whose kind is 'team' gives true. A null connection, an unknown id or a failed query
  // gives false.
  return first_row_or(db, "SELECT kind = 'team' FROM organizations WHERE id = ?1", space_id,
                      std::nullopt, [](Statement& s) {
                        // NULL (a NULL kind) and 0 both read as false.
                        return !s.column_is_null(0) && s.column_int(0) != 0;
                      });
}

bool host_members_known(const DbGuard& db, std::string_view space_id) {
  try {
    // True when the space has a host_members_at time or at least one space_host_me row.
    return query_bool(db,
                      "SELECT host_members_at IS NOT NULL OR EXISTS(SELECT 1 FROM space_host_me h "
                      "WHERE h.space_id = organizations.id) FROM organizations WHERE id = ?1",
                      space_id);
  } catch (const AppError&) {
    return false;
  }
}

std::string workspace_scope_key(const DbGuard& db, std::string_view space_id) {
  // A team space with id abc gives WORKSPACE_SCOPE followed by "@abc". Any other space gets
  // WORKSPACE_SCOPE unchanged.
  if (!is_team_space(db, space_id)) return core::WORKSPACE_SCOPE;
  std::string key = core::WORKSPACE_SCOPE;
  key += '@';
  key += space_id;
  return key;
}

core::SpaceFolder signed_in_space_dir(const std::filesystem::path& app_data_dir,
                                      std::string_view space_id) {
  // A blank or whitespace-only id throws before the database is touched.
  if (core::trim_unicode_space(space_id).empty())
    throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  const bool is_team =
      run_with_database([&](const DbGuard& db) { return is_team_space(db, space_id); });
  return core::space_sync_dir(app_data_dir, space_id, is_team);
}

std::optional<core::SpaceRole> space_role(const DbGuard& db, std::string_view space_id,
                                          std::string_view user_id) {
  if (db.connection() == nullptr) return std::nullopt;
  using Answer = std::optional<std::optional<core::SpaceRole>>;
  // Outer empty: no row (or a role that is no text, read as a failed query).
  Answer host =
      first_row_or(db, "SELECT role FROM space_host_me WHERE space_id = ?1 AND user_id = ?2",
                   space_id, user_id, [](Statement& s) -> Answer {
                     switch (s.column_type(0)) {
                       case ColumnType::Text:
                         return core::role_name_index(s.column_text(0));
                       case ColumnType::Null:
                         // The host no longer lists them: that overrides the team's
                         // own member list.
                         return std::optional<core::SpaceRole>{};
                       default:
                         return std::nullopt;
                     }
                   });
  // An engaged answer ends the search, even when it holds no role.
  if (host) return *host;
  return first_row_or(db,
                      "SELECT role FROM space_members WHERE space_id = ?1 AND user_id = ?2 AND "
                      "status = 'active'",
                      space_id, user_id, [](Statement& s) -> std::optional<core::SpaceRole> {
                        if (s.column_type(0) != ColumnType::Text) return std::nullopt;
                        return core::role_name_index(s.column_text(0));
                      });
}

bool is_self_or_owner(const DbGuard& db, std::string_view space_id, std::string_view person_id) {
  // The personal space shares its id with its person, so that case needs no query. Otherwise only
  // the Owner role passes.
  if (space_id == person_id) return true;
  return space_role(db, space_id, person_id) == core::SpaceRole::Owner;
}

std::string member_updated_at(const DbGuard& db, std::string_view space_id,
                              std::string_view user_id) {
  // The result is always strictly after the stored time, even when the clock lags. For example, a
  // stored time of 1000 ms with now at 900 gives 1001, and now at 1200 gives 1200. A missing row
  // gives 0 and an unparseable time gives 1, so both yield now.
  const std::int64_t now = core::now_ms();
  const std::int64_t candidate =
      first_row_or(db, "SELECT updated_at FROM space_members WHERE space_id = ?1 AND user_id = ?2",
                   space_id, user_id, [](Statement& s) -> std::int64_t {
                     const auto ms = core::parse_time_ms(s.column_text(0));
                     return ms ? *ms + 1 : 1;
                   });
  // If formatting fails, now_iso() is used instead.
  return core::format_time_ms(std::max(now, candidate)).value_or(core::now_iso());
}

void space_guard(std::string_view space_id) {
  // Throws unless someone is signed in and the space is theirs: their personal space, or a team
  // space where space_role finds a role for them. A database error also ends as
  // NOT_YOUR_SPACE_TEXT.
  const std::optional<std::string> signed_in = core::registry_context();
  if (!signed_in) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  // The personal space passes without the database.
  if (space_id == *signed_in) return;
  bool has_role = false;
  try {
    has_role = run_with_database([&](const DbGuard& db) {
      // is_team_space is checked first, so another person's personal space is refused even if a
      // member row names the signed-in user.
      return is_team_space(db, space_id) && space_role(db, space_id, *signed_in).has_value();
    });
  } catch (const AppError&) {
    // Nested access and the like: the space cannot be shown to be theirs.
  }
  if (!has_role) throw AppError::other(core::NOT_YOUR_SPACE_TEXT);
}

}  // namespace orvu::db
