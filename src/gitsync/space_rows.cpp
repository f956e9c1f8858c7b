/*
 * Deletes a space's synced rows and workspace, in SQL and on disk, without leaving new tombstones:
 * each removal first copies sync_tombstones into a temp table and afterwards deletes every
 * tombstone not in that copy. Tables come from SYNC_TABLES in reverse order, chosen by their
 * remove_scope or case_remove_scope, and every statement binds the space id as ?1. OWN_ROWS and
 * TEAM_CLAIM decide which rows without a space count for the personal space. After each removal
 * the tables' tombstones and seen marks are forgotten as well.
 */
#include "gitsync/space_rows.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/text.hpp"
#include "db/file_versions.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"
#include "syncfmt/layout.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;

namespace {

// Rows without a space belong to the personal space.
constexpr std::string_view OWN_ROWS =
    "(space_id = ?1 OR (space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE "
    "o_.id = ?1 AND o_.kind = 'team')))";

// A tombstone without a space is claimed when its record was seen in a space matching {0}, or, for
// investigation_links, when its record id starts with the id of an investigation of such a space
// (or one seen in it) followed by "|". E.g. the link "abc|x" is claimed through investigation
// "abc".
constexpr std::string_view TEAM_CLAIM =
    "(EXISTS (SELECT 1 FROM sync_seen hs WHERE hs.table_name = sync_tombstones.table_name AND "
    "hs.record_id = sync_tombstones.record_id AND hs.space_id {0}) OR "
    "(sync_tombstones.table_name = 'investigation_links' AND (EXISTS (SELECT 1 FROM "
    "investigations hi WHERE hi.org_id {0} AND substr(sync_tombstones.record_id, 1, length(hi.id) "
    "+ 1) = hi.id || '|') OR EXISTS (SELECT 1 FROM sync_seen hs WHERE hs.table_name = "
    "'investigations' AND hs.space_id {0} AND substr(sync_tombstones.record_id, 1, "
    "length(hs.record_id) + 1) = hs.record_id || '|'))))";

// The tombstones the deletions of a bulk removal write are taken back afterwards; the trash the
// keep triggers wrote stays, so nothing removed is lost.
void snapshot_tombstones(const db::DbGuard& db) {
  // The temp table and its index are created once per connection and emptied before each copy, so
  // the copy holds exactly the tombstones present before this removal.
  db::execute_plain(db,
                    "CREATE TEMP TABLE IF NOT EXISTS deletions_before (table_name TEXT NOT NULL, "
                    "record_id TEXT NOT NULL, deleted_at TEXT NOT NULL)");
  db::execute_plain(db,
                    "CREATE INDEX IF NOT EXISTS temp.deletions_before_key ON deletions_before "
                    "(table_name, record_id, deleted_at)");
  db::execute_plain(db, "DELETE FROM temp.deletions_before");
  db::execute_plain(db,
                    "INSERT INTO temp.deletions_before SELECT table_name, record_id, deleted_at "
                    "FROM sync_tombstones");
}

// A tombstone survives only when the same table, record and deleted_at were in the copy, so a
// tombstone whose time changed during the removal counts as new and is dropped.
void keep_older_tombstones(const db::DbGuard& db) {
  db::execute_plain(db,
                    "DELETE FROM sync_tombstones WHERE NOT EXISTS (SELECT 1 FROM "
                    "temp.deletions_before b WHERE b.table_name = sync_tombstones.table_name AND "
                    "b.record_id = sync_tombstones.record_id AND b.deleted_at = "
                    "sync_tombstones.deleted_at)");
  db::execute_plain(db, "DELETE FROM temp.deletions_before");
}

// ?1 is the space and ?2 the table, in bind_all order; seen marks without a space count for the
// personal space through OWN_ROWS.
void forget_table_bookkeeping(const db::DbGuard& db, std::string_view space_id,
                              std::string_view table) {
  delete_space_tombstones(db, space_id, table);
  db::Statement(db, fmt::format("DELETE FROM sync_seen WHERE table_name = ?2 AND {}", OWN_ROWS))
      .bind_all(space_id, table)
      .run();
}

// Walks SYNC_TABLES backwards; true picks tables with a case_remove_scope, false those with a
// remove_scope, so a table with both appears in each list.
std::vector<const db::SyncTable*> tables_with(bool cases) {
  std::vector<const db::SyncTable*> out;
  for (auto it = db::SYNC_TABLES.rbegin(); it != db::SYNC_TABLES.rend(); ++it)
    if (cases ? it->case_remove_scope.has_value() : it->remove_scope.has_value())
      out.push_back(&*it);
  return out;
}

// Only resolved conflicts go; open ones stay.
void delete_settled_conflicts(const db::DbGuard& db, std::string_view space_id) {
  db::Statement(
      db, fmt::format("DELETE FROM sync_conflicts WHERE resolved_at IS NOT NULL AND {}", OWN_ROWS))
      .bind(1, space_id)
      .run();
}

// If even preparing a query on chat_sessions.investigation_id throws, no case is kept. Otherwise
// it takes this space's investigations that a chat of another space points to; chats whose org_id
// is NULL do not count, since NOT (NULL = ?1) is not true.
void keep_cases_of_other_chats(const db::DbGuard& db, std::string_view space_id,
                               const fs::path& repo_dir) {
  try {
    db::Statement(db, "SELECT investigation_id FROM chat_sessions LIMIT 0");
  } catch (const AppError&) {
    return;
  }
  db::Statement st(db,
                   "SELECT DISTINCT c.investigation_id FROM chat_sessions c JOIN investigations i "
                   "ON i.id = c.investigation_id WHERE i.org_id = ?1 AND NOT (c.org_id = ?1)");
  st.bind(1, space_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.column_text(0));
  for (const std::string& id : ids) {
    std::error_code ec;
    // The record file name is the sanitized id plus ".json" under the records/investigations
    // folder of the working tree.
    const fs::path file = repo_dir / syncfmt::RECORDS_DIR / "investigations" /
                          (core::sanitize_file_name(id) + ".json");
    // A missing file or a failed status check both skip the case, which is then deleted with the
    // rest.
    if (!fs::is_regular_file(file, ec)) continue;
    db::Statement(db, "INSERT OR IGNORE INTO temp.kept_cases (id) VALUES (?1)").bind(1, id).run();
  }
}

// Text files are kept as versions first: what the repository does not bring back stays at hand.
void keep_workspace_texts(const db::DbGuard& db, std::string_view space_id, const fs::path& root,
                          const fs::path& entry) {
  std::error_code ec;
  std::vector<fs::path> files;
  // symlink_status means links are not followed, so nothing outside the workspace is read, and a
  // link itself is never kept as a version.
  if (fs::is_regular_file(fs::symlink_status(entry, ec))) {
    files.push_back(entry);
  } else if (fs::is_directory(fs::symlink_status(entry, ec))) {
    for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
      if (fs::is_regular_file(it->symlink_status(ec))) files.push_back(it->path());
  }
  // Files that cannot be read or are not valid UTF-8 are removed without a version; each version
  // is stored under its path relative to the workspace root in generic form, e.g. "notes/a.md",
  // with REASON_AGENT.
  for (const fs::path& file : files) {
    const auto text = core::read_file_if(file);
    if (!text || !core::is_valid_utf8(*text)) continue;
    db::snapshot_file_version(db, space_id, file.lexically_relative(root).generic_string(), *text,
                              db::REASON_AGENT);
  }
}

// Every entry is listed first, then all are kept as versions, then all are removed; a listing
// error ends the list early, and a failed removal is ignored.
void remove_workspace_files(const db::DbGuard& db, const fs::path& app_data_dir,
                            std::string_view space_id) {
  const fs::path root = app_data_dir / syncfmt::LOCAL_WORKSPACE_DIR / std::string(space_id);
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != ".git" && name != ".orvu") entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) keep_workspace_texts(db, space_id, root, entry);
  for (const fs::path& entry : entries) {
    std::error_code skip;
    fs::remove_all(entry, skip);
  }
}

}  // namespace

void delete_space_tombstones(const db::DbGuard& db, std::string_view space_id,
                             std::optional<std::string_view> table) {
  // For a team space, spaceless tombstones go only when TEAM_CLAIM ties them to this space; for
  // the personal space, they go unless some team space claims them. The table filter is added as
  // "AND table_name = ?2" only when a table is given.
  const std::string owner =
      db::is_team_space(db, space_id)
          ? fmt::format(TEAM_CLAIM, "= ?1")
          : "NOT " +
                fmt::format(TEAM_CLAIM, "IN (SELECT id FROM organizations WHERE kind = 'team')");
  db::Statement st(db, fmt::format("DELETE FROM sync_tombstones WHERE (space_id = ?1 OR (space_id "
                                   "IS NULL AND {})){}",
                                   owner, table ? " AND table_name = ?2" : ""));
  st.bind(1, space_id);
  if (table) st.bind(2, *table);
  st.run();
}

void remove_space_rows(const db::DbGuard& db, std::string_view space_id) {
  // Nothing is committed until the copy, the deletions in every remove_scope table, the dropping
  // of new tombstones and the bookkeeping have all run.
  db::Transaction tx(db, db::Transaction::Kind::Immediate);
  snapshot_tombstones(db);
  const auto tables = tables_with(false);
  for (const db::SyncTable* table : tables)
    db::Statement(db, fmt::format("DELETE FROM {} WHERE {}", table->name, *table->remove_scope))
        .bind(1, space_id)
        .run();
  keep_older_tombstones(db);
  for (const db::SyncTable* table : tables) forget_table_bookkeeping(db, space_id, table->name);
  tx.commit();
}

void remove_space_data(const db::DbGuard& db, std::string_view space_id,
                       const fs::path& app_data_dir, const std::optional<fs::path>& repo_dir) {
  remove_space_rows(db, space_id);
  {
    db::Transaction tx(db, db::Transaction::Kind::Immediate);
    snapshot_tombstones(db);
    // kept_cases is filled for this removal only and emptied again before the commit.
    db::execute_plain(db, "CREATE TEMP TABLE IF NOT EXISTS kept_cases (id TEXT PRIMARY KEY)");
    db::execute_plain(db, "DELETE FROM temp.kept_cases");
    if (repo_dir) keep_cases_of_other_chats(db, space_id, *repo_dir);
    const auto tables = tables_with(true);
    for (const db::SyncTable* table : tables) {
      // Only the investigations table spares the kept cases; every other case table deletes its
      // scope in full.
      const std::string kept =
          table->name == "investigations" ? " AND id NOT IN (SELECT id FROM temp.kept_cases)" : "";
      db::Statement(db, fmt::format("DELETE FROM {} WHERE ({}){}", table->name,
                                    *table->case_remove_scope, kept))
          .bind(1, space_id)
          .run();
    }
    keep_older_tombstones(db);
    for (const db::SyncTable* table : tables) forget_table_bookkeeping(db, space_id, table->name);
    // The workspace's seen marks sit under a table_name taken from workspace_scope_key, not under
    // the space id.
    db::Statement(db, "DELETE FROM sync_seen WHERE table_name = ?1")
        .bind(1, db::workspace_scope_key(db, space_id))
        .run();
    delete_settled_conflicts(db, space_id);
    db::execute_plain(db, "DELETE FROM temp.kept_cases");
    tx.commit();
  }
  // Files go only after the commit, so a failed transaction leaves the workspace on disk.
  remove_workspace_files(db, app_data_dir, space_id);
}

void reset_sync_bookkeeping(const db::DbGuard& db, std::string_view space_id) {
  // Unlike the removals, no synced rows are deleted and no transaction is opened; the workspace
  // key is read before any deletion.
  const std::string workspace_key = db::workspace_scope_key(db, space_id);
  delete_space_tombstones(db, space_id);
  db::Statement(db, fmt::format("DELETE FROM sync_seen WHERE {}", OWN_ROWS))
      .bind(1, space_id)
      .run();
  db::Statement(db, "DELETE FROM sync_seen WHERE table_name = ?1").bind(1, workspace_key).run();
  delete_settled_conflicts(db, space_id);
}

}  // namespace orvu::gitsync
