/*
 * Builds the per-import scope and answers the questions the import asks of it: which other spaces
 * a row might belong to, what a table's foreign keys are (read once, then cached in the scope),
 * and to whom imported rows are attributed. Every function works on the caller's guarded
 * connection.
 */
#include "syncimport/context.hpp"

#include <fmt/format.h>

#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {

ImportScope build_import_scope(const db::DbGuard& db, std::string_view space_id) {
  ImportScope scope;
  scope.space_id = std::string(space_id);
  scope.is_team = db::is_team_space(db, space_id);
  // A team import checks against every other organization, a personal import only against team
  // spaces; the space itself is always excluded.
  db::Statement st(db, scope.is_team
                           ? "SELECT id FROM organizations WHERE id != ?1"
                           : "SELECT id FROM organizations WHERE kind = 'team' AND id != ?1");
  st.bind_all(space_id);
  while (st.step()) scope.other_spaces.push_back(st.column_text(0));
  return scope;
}

const std::vector<ForeignKey>& scope_foreign_keys(ImportScope& scope, const db::DbGuard& db,
                                                  std::string_view table) {
  auto found = scope.foreign_keys.find(std::string(table));
  // A cached list is returned by reference and lives as long as the scope.
  if (found != scope.foreign_keys.end()) return found->second;
  std::vector<ForeignKey> keys;
  // The name comes from SYNC_TABLES, never from the folder.
  db::Statement st(db, fmt::format("PRAGMA foreign_key_list({})", table));
  while (st.step())
    keys.push_back({st.column_text(2), st.column_text(3), st.column_optional_text(4)});
  return scope.foreign_keys.emplace(std::string(table), std::move(keys)).first->second;
}

bool held_by_other_space(const ImportScope& scope, const db::DbGuard& db,
                         const syncfmt::SyncTable& table,
                         const std::vector<syncfmt::ColumnValue>& key_values) {
  // For a team space, a key row that does not exist outside the space's own scope cannot be held
  // by another space, so the per-space checks are skipped.
  if (scope.is_team &&
      !syncfmt::key_row_in_scope(db, table, scope.space_id, key_values, /*inside=*/false))
    return false;
  for (const std::string& other : scope.other_spaces)
    if (syncfmt::key_row_in_scope(db, table, other, key_values, /*inside=*/true)) return true;
  return false;
}

std::string resolve_import_user(const db::DbGuard& db, std::string_view space_id) {
  // A user whose id is the space id is listed ahead of a member of the space; with neither, the
  // space id itself is returned.
  return db::query_text_or_none(db,
                                "SELECT id FROM users WHERE id = ?1 UNION ALL SELECT id FROM "
                                "users WHERE org_id = ?1 LIMIT 1",
                                space_id)
      .value_or(std::string(space_id));
}

}  // namespace orvu::syncimport
