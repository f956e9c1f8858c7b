/*
 * Records what a host reports about a space's people in the local database. record_host_members
 * replaces the cached host member list, or marks it stale when the host gave no list, all inside
 * one transaction. It then updates the current user's host role and their row in space_members,
 * unless that user has left the space. upsert_space_member, which that path also uses, marks a
 * user as removed.
 */
#include "teams/host_members.hpp"

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "teams/space_texts.hpp"

#include <fmt/format.h>

namespace orvu::teams {

// Inserts the user as a removed member when there is no row. An existing row is changed only while
// it is active, so its joined_at and role are kept. The user's host role is cleared only when one
// was set.
void upsert_space_member(const db::DbGuard& db, std::string_view space_id,
                         std::string_view user_id) {
  const std::string now = core::now_iso();
  db::Statement(db,
                "INSERT INTO space_members (space_id, user_id, role, display_name, status, "
                "joined_at, updated_at) VALUES (?1, ?2, 'member', COALESCE((SELECT name FROM users "
                "WHERE id = ?2), ''), 'removed', ?3, ?3) ON CONFLICT(space_id, user_id) DO UPDATE "
                "SET status = 'removed', updated_at = excluded.updated_at WHERE "
                "space_members.status = 'active'")
      .bind_all(space_id, user_id, now)
      .run();
  db::Statement(db,
                "UPDATE space_host_me SET role = NULL, checked_at = ?1 WHERE space_id = ?2 AND "
                "user_id = ?3 AND role IS NOT NULL")
      .bind_all(now, space_id, user_id)
      .run();
}

hosts::HostListing record_host_members(const db::DbGuard& db, std::string_view space_id,
                                       const std::optional<std::string>& user_id,
                                       const hosts::HostPeople& people) {
  hosts::HostListing report;
  // A NoAccess failure does not throw; it falls to the stale branch below. Any other failure
  // throws before the transaction opens, so nothing is written.
  if (const auto* failure = std::get_if<hosts::HostAccessError>(&people.members);
      failure && failure->kind != hosts::HostAccessError::Kind::NoAccess)
    throw AppError::other(fmt::format(space_texts::HOST_DID_NOT_LIST, failure->message()));
  const std::string now = core::now_iso();
  // Every write below, the host list and the user's own rows, takes effect only through the commit
  // at the end.
  db::Transaction tx(db);
  if (const auto* members = std::get_if<std::vector<hosts::HostMember>>(&people.members)) {
    // The old list is deleted and the new one inserted, so logins the host no longer reports
    // disappear.
    db::Statement(db, "DELETE FROM space_host_members WHERE space_id = ?1")
        .bind_all(space_id)
        .run();
    for (const hosts::HostMember& m : *members) {
      db::Statement(db,
                    "INSERT INTO space_host_members (space_id, login, display_name, role) VALUES "
                    "(?1, ?2, ?3, ?4)")
          .bind_all(space_id, m.login, m.name, std::string(*hosts::host_role_text(m.role)))
          .run();
    }
    db::Statement(db,
                  "UPDATE organizations SET host_members_at = ?1, host_members_stale = 0 WHERE id "
                  "= ?2")
        .bind_all(now, space_id)
        .run();
    report.listed = members->size();
    report.stale = false;
  } else {
    db::Statement(db, "UPDATE organizations SET host_members_stale = 1 WHERE id = ?1")
        .bind_all(space_id)
        .run();
    report.listed = 0;
    report.stale = true;
  }
  if (user_id) {
    bool left = false;
    // A failing query counts as "not left", so the user's rows are still updated.
    try {
      db::Statement st(db,
                       "SELECT EXISTS(SELECT 1 FROM space_members WHERE space_id = ?1 AND user_id "
                       "= ?2 AND left_at IS NOT NULL)");
      st.bind_all(space_id, *user_id);
      left = st.step() && st.column_int(0) != 0;
    } catch (const AppError&) {
    }
    // A user who has left is not written back, so a later refresh cannot make them active again.
    if (!left) {
      const auto role = hosts::host_role_text(people.me.role);
      db::Statement(db,
                    "INSERT INTO space_host_me (space_id, user_id, login, role, checked_at) VALUES "
                    "(?1, ?2, ?3, ?4, ?5) ON CONFLICT(space_id, user_id) DO UPDATE SET login = "
                    "excluded.login, role = excluded.role, checked_at = excluded.checked_at")
          .bind_all(space_id, *user_id, people.me.login,
                    role ? std::optional<std::string>(std::string(*role)) : std::nullopt, now)
          .run();
      // No role on the host means the user lost access, so they are marked removed locally.
      if (!people.me.role) {
        upsert_space_member(db, space_id, *user_id);
      } else {
        // A host Owner becomes "owner"; every other role becomes "member".
        const char* member_role = *people.me.role == core::SpaceRole::Owner ? "owner" : "member";
        // Conflicting rows change only when the user has not left and the status or role actually
        // differs, so updated_at moves only on a real change.
        db::Statement(db,
                      "INSERT INTO space_members (space_id, user_id, role, display_name, status, "
                      "joined_at, updated_at) VALUES (?1, ?2, ?3, COALESCE((SELECT name FROM users "
                      "WHERE id = ?2), ''), 'active', ?4, ?4) ON CONFLICT(space_id, user_id) DO "
                      "UPDATE SET status = 'active', role = excluded.role, updated_at = "
                      "excluded.updated_at WHERE space_members.left_at IS NULL AND "
                      "(space_members.status <> 'active' OR space_members.role <> excluded.role)")
            .bind_all(space_id, *user_id, member_role, now)
            .run();
      }
    }
  }
  tx.commit();
  return report;
}

}  // namespace orvu::teams
