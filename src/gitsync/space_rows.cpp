#include "gitsync/space_rows.hpp"

#include <fmt/format.h>

#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"

namespace orvu::gitsync {

namespace {

void delete_rows(const db::DbGuard& db, std::string_view space_id) {
  db::execute_plain(db,
                    "CREATE TEMP TABLE IF NOT EXISTS tombstones_before AS SELECT * FROM "
                    "sync_tombstones WHERE 0");
  db::execute_plain(db, "DELETE FROM temp.tombstones_before");
  db::execute_plain(db, "INSERT INTO temp.tombstones_before SELECT * FROM sync_tombstones");
  // Children before their parents: the list names parents first.
  for (auto it = db::SYNC_TABLES.rbegin(); it != db::SYNC_TABLES.rend(); ++it) {
    const auto scope = it->remove_scope ? it->remove_scope : it->case_remove_scope;
    if (!scope) continue;
    db::Statement(db, fmt::format("DELETE FROM {} WHERE {}", it->name, *scope))
        .bind(1, space_id)
        .run();
  }
  db::execute_plain(db, "DELETE FROM sync_tombstones");
  db::execute_plain(db, "INSERT INTO sync_tombstones SELECT * FROM temp.tombstones_before");
  db::execute_plain(db, "DELETE FROM temp.tombstones_before");
}

}  // namespace

void remove_space_rows(const db::DbGuard& db, std::string_view space_id) {
  db::Transaction tx(db, db::Transaction::Kind::Immediate);
  delete_rows(db, space_id);
  tx.commit();
}

void reset_sync_bookkeeping(const db::DbGuard& db, std::string_view space_id) {
  db::Statement(db,
                "DELETE FROM sync_tombstones WHERE space_id = ?1 OR (space_id IS NULL AND NOT "
                "EXISTS (SELECT 1 FROM organizations WHERE id = ?1 AND kind = 'team'))")
      .bind(1, space_id)
      .run();
  db::Statement(db, "DELETE FROM sync_seen WHERE space_id = ?1").bind(1, space_id).run();
  db::Statement(db, "DELETE FROM sync_seen WHERE table_name = ?1")
      .bind(1, db::workspace_scope_key(db, space_id))
      .run();
  db::Statement(db, "DELETE FROM sync_conflicts WHERE space_id = ?1").bind(1, space_id).run();
}

}  // namespace orvu::gitsync
