/*
 * Decides whether a local row differs from an incoming one only where an earlier import repaired a
 * reference whose target was missing here. differs_only_by_repair walks the compared columns and,
 * for each one that differs, finds the table's foreign key from that column and asks
 * repaired_through whether the local value is what a repair would have stored. A repair stores one
 * of three things: null in a nullable column, the reference user for a key into users, or the
 * space id for a key into organizations. resolve_reference_user supplies that user.
 */
#include "syncimport/internal/repaired_refs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/statement.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/internal/json_util.hpp"

namespace orvu::syncimport::internal {

namespace {

// The NOT NULL flag comes from SQLite's table_info. A column with no row there reads as 0, so it
// counts as nullable.
bool column_is_nullable(const db::DbGuard& db, std::string_view table, std::string_view column) {
  return query_int(db, "SELECT \"notnull\" FROM pragma_table_info(?1) WHERE name = ?2", table,
                   column)
             .value_or(0) == 0;
}

// Whether the local value is what the repair made of the incoming one through this key.
bool repaired_through(const db::DbGuard& db, std::string_view space_id, std::string_view table,
                      const ForeignKey& key, const nlohmann::json* local,
                      const nlohmann::json& incoming) {
  // Only a key into a table outside the synced set can have been repaired. It also needs a known
  // target column and a text incoming value.
  if (syncfmt::synced_table_spec(key.table) != nullptr || !key.to || !incoming.is_string())
    return false;
  // When the incoming value's target row exists here, nothing needed repair, so the difference is
  // a real change.
  if (query_bool(db,
                 fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?1)", key.table, *key.to),
                 incoming.get<std::string>()))
    return false;
  const auto local_is = [&](const std::optional<std::string>& v) {
    return v && local != nullptr && local->is_string() && local->get<std::string>() == *v;
  };
  // In a nullable column the repair would have stored null, so a missing or null local value
  // matches.
  if (column_is_nullable(db, table, key.from)) return local == nullptr || local->is_null();
  if (key.table == "users") return local_is(resolve_reference_user(db, space_id));
  if (key.table == "organizations") return local_is(std::string(space_id));
  return false;
}

}  // namespace

// Tries three lookups in order and returns the first id found: a user whose id equals the space
// id, then the earliest-created user of that organization, then the earliest-joined active member
// of the space. It returns none when all three find nothing.
std::optional<std::string> resolve_reference_user(const db::DbGuard& db,
                                                  std::string_view space_id) {
  for (const char* sql :
       {"SELECT id FROM users WHERE id = ?1",
        "SELECT id FROM users WHERE org_id = ?1 ORDER BY created_at LIMIT 1",
        "SELECT u.id FROM users u JOIN space_members m ON m.user_id = u.id WHERE m.space_id = ?1 "
        "AND m.status = 'active' ORDER BY m.joined_at LIMIT 1"})
    if (auto id = query_text_or_none(db, sql, space_id)) return id;
  return std::nullopt;
}

// True only when at least one compared column differs and every differing column is explained by a
// repair. Two equal rows give false.
bool differs_only_by_repair(const db::DbGuard& db, ImportScope& scope,
                            const syncfmt::SyncTable& table, const nlohmann::json& local,
                            const nlohmann::json& incoming,
                            const std::vector<std::string>& compared) {
  bool any = false;
  for (const std::string& column : compared) {
    const nlohmann::json* mine = member(local, column);
    const nlohmann::json* theirs = member(incoming, column);
    if (json_equal_opt(mine, theirs)) continue;
    // A value present locally but absent from the incoming row cannot come from a repair.
    if (theirs == nullptr) return false;
    bool repaired = false;
    // Only the first key from this column is consulted. With no such key, repaired stays false and
    // the rows count as truly different.
    for (const ForeignKey& key : scope_foreign_keys(scope, db, table.name)) {
      if (key.from != column) continue;
      repaired = repaired_through(db, scope.space_id, table.name, key, mine, *theirs);
      break;
    }
    if (!repaired) return false;
    any = true;
  }
  return any;
}

}  // namespace orvu::syncimport::internal
