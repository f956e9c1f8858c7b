/*
 * Clears a team space's data from the local database and disk. remove_space_rows and
 * remove_space_data delete the synced rows table by table, children first. Around each pass,
 * snapshot_deletions_before and keep_older_deletions drop the tombstones, trash entries and
 * deleted chats those deletes create, and they keep the older ones. The sync_seen, tombstone and
 * conflict bookkeeping is then cleared for the same tables. remove_left_space_data handles a space
 * the person has left: it reads document ids and paths first, empties trash, returns chats,
 * removes rows and returns the file and folder paths that go with the space.
 */
#include "teams/space_data.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/safe_names.hpp"
#include "core/spaces.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "db/synced_tables.hpp"
#include "teams/membership.hpp"
#include "teams/space_texts.hpp"
#include "versions/trash.hpp"

namespace orvu::teams {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DOCUMENTS_FOLDER = "documents";
constexpr std::string_view FIGURES_FOLDER = "figures";
constexpr std::string_view WORKSPACE_FOLDER = "workspace";

// Whether a tombstone belongs to the team space ?1: the space's repository held the record, or a
// case link of one of its cases.
constexpr std::string_view TEAM_OWNS_TOMBSTONE =
    "(EXISTS (SELECT 1 FROM sync_seen hs WHERE hs.table_name = sync_tombstones.table_name AND "
    "hs.record_id = sync_tombstones.record_id AND hs.space_id = ?1) OR "
    "(sync_tombstones.table_name = 'investigation_links' AND (EXISTS (SELECT 1 FROM "
    "investigations hi WHERE hi.org_id = ?1 AND substr(sync_tombstones.record_id, 1, "
    "length(hi.id) + 1) = hi.id || '|') OR EXISTS (SELECT 1 FROM sync_seen hs WHERE "
    "hs.table_name = 'investigations' AND hs.space_id = ?1 AND substr(sync_tombstones.record_id, "
    "1, length(hs.record_id) + 1) = hs.record_id || '|'))))";
// Legacy tombstones without a space are the personal space's unless a team space claims them.
constexpr std::string_view ANY_TEAM_OWNS_TOMBSTONE =
    "NOT (EXISTS (SELECT 1 FROM sync_seen hs WHERE hs.table_name = sync_tombstones.table_name AND "
    "hs.record_id = sync_tombstones.record_id AND hs.space_id IN (SELECT id FROM organizations "
    "WHERE kind = 'team')) OR (sync_tombstones.table_name = 'investigation_links' AND (EXISTS "
    "(SELECT 1 FROM investigations hi WHERE hi.org_id IN (SELECT id FROM organizations WHERE kind "
    "= 'team') AND substr(sync_tombstones.record_id, 1, length(hi.id) + 1) = hi.id || '|') OR "
    "EXISTS (SELECT 1 FROM sync_seen hs WHERE hs.table_name = 'investigations' AND hs.space_id IN "
    "(SELECT id FROM organizations WHERE kind = 'team') AND substr(sync_tombstones.record_id, 1, "
    "length(hs.record_id) + 1) = hs.record_id || '|'))))";

// sync_seen rows with no space count as this space's only when it is not a team space, the same
// rule delete_space_tombstones applies to tombstones.
void forget_table_bookkeeping(const db::DbGuard& db, std::string_view space_id,
                              std::string_view table) {
  delete_space_tombstones(db, space_id, table);
  db::Statement(db,
                "DELETE FROM sync_seen WHERE table_name = ?2 AND (space_id = ?1 OR (space_id IS "
                "NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND "
                "o_.kind = 'team')))")
      .bind_all(space_id, table)
      .run();
}

// The synced tables with the chosen filter, children first.
template <class Filter, class Body>
void for_each_table_backwards(Filter filter, Body body) {
  // Tables whose chosen scope is empty are skipped; the body gets the table name and the scope
  // SQL, which binds the space id as ?1.
  for (auto it = db::SYNC_TABLES.rbegin(); it != db::SYNC_TABLES.rend(); ++it)
    if (const auto& scope = (*it).*filter) body(it->name, *scope);
}

void forget_space_trash(const db::DbGuard& db, std::string_view space_id) {
  // The order matters. Trashed links and case links with no org are matched through this space's
  // live and trashed nodes and cases, so they go before the space's own deleted_records rows. The
  // chat step also reads those trashed case rows.
  constexpr std::string_view steps[] = {
      "DELETE FROM deleted_records WHERE org_id IS NULL AND ((table_name = 'kb_links' AND "
      "(json_extract(row_json, '$.source_node_id') IN (SELECT id FROM kb_nodes WHERE org_id = ?1 "
      "UNION SELECT record_id FROM deleted_records WHERE table_name = 'kb_nodes' AND org_id = ?1) "
      "OR json_extract(row_json, '$.target_node_id') IN (SELECT id FROM kb_nodes WHERE org_id = "
      "?1 UNION SELECT record_id FROM deleted_records WHERE table_name = 'kb_nodes' AND org_id = "
      "?1))) OR (table_name = 'investigation_links' AND json_extract(row_json, "
      "'$.investigation_id') IN (SELECT id FROM investigations WHERE org_id = ?1 UNION SELECT "
      "record_id FROM deleted_records WHERE table_name = 'investigations' AND org_id = ?1)))",
      "DELETE FROM deleted_case_chats WHERE case_id IN (SELECT record_id FROM deleted_records "
      "WHERE table_name = 'investigations' AND org_id = ?1)",
      "DELETE FROM deleted_records WHERE org_id = ?1",
      "DELETE FROM sync_restores WHERE space_id = ?1",
  };
  for (std::string_view sql : steps) db::Statement(db, sql).bind_all(space_id).run();
}

// Every entry of the space's workspace folder but the two the folder's own tools keep.
void clear_workspace_folder(const fs::path& folder) {
  std::error_code ec;
  // A listing error ends the loop quietly and removal errors are ignored per entry; a symlink to a
  // folder is removed as a link, not followed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".git" || name == ".orvu") continue;
    std::error_code remove_ec;
    if (it->is_directory(remove_ec) && !it->is_symlink(remove_ec))
      fs::remove_all(it->path(), remove_ec);
    else
      fs::remove(it->path(), remove_ec);
  }
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing folder gives none.
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

DeletionMarks snapshot_deletions_before(const db::DbGuard& db) {
  // The temp table copies every current tombstone with its deleted_at.
  db::run_sql_batch(db,
                    "CREATE TEMP TABLE IF NOT EXISTS deletions_before (table_name TEXT NOT NULL, "
                    "record_id TEXT NOT NULL, deleted_at TEXT NOT NULL); CREATE INDEX IF NOT "
                    "EXISTS temp.deletions_before_key ON deletions_before (table_name, record_id, "
                    "deleted_at); DELETE FROM temp.deletions_before; INSERT INTO "
                    "temp.deletions_before SELECT table_name, record_id, deleted_at FROM "
                    "sync_tombstones;");
  DeletionMarks marks;
  marks.trash = versions::trash_watermark(db);
  // A failed rowid query leaves case_chats empty, and keep_older_deletions then leaves
  // deleted_case_chats alone.
  try {
    marks.case_chats =
        db::query_int(db, "SELECT coalesce(max(rowid), 0) FROM deleted_case_chats").value_or(0);
  } catch (const AppError&) {
    marks.case_chats.reset();
  }
  return marks;
}

void keep_older_deletions(const db::DbGuard& db, const DeletionMarks& marks) {
  // A tombstone survives only when the same table, id and deleted_at was in the snapshot, so a
  // tombstone that was rewritten with a new deleted_at goes too.
  db::execute_plain(db,
                    "DELETE FROM sync_tombstones WHERE NOT EXISTS (SELECT 1 FROM "
                    "temp.deletions_before b WHERE b.table_name = sync_tombstones.table_name AND "
                    "b.record_id = sync_tombstones.record_id AND b.deleted_at = "
                    "sync_tombstones.deleted_at)");
  db::execute_plain(db, "DELETE FROM temp.deletions_before");
  versions::forget_trash_after(db, marks.trash);
  // Rows above the remembered rowid are the ones added since the snapshot: a mark of 40 removes
  // rowid 41 and up.
  if (marks.case_chats)
    db::Statement(db, "DELETE FROM deleted_case_chats WHERE rowid > ?1")
        .bind_all(*marks.case_chats)
        .run();
}

void delete_space_tombstones(const db::DbGuard& db, std::string_view space_id,
                             std::optional<std::string_view> table) {
  // For a team space, a tombstone with no space goes only when this space's repository saw the
  // record; for any other space, it goes unless some team space claims it. A table filter binds
  // ?2.
  const bool team = db::is_team_space(db, space_id);
  const std::string sql = fmt::format(
      "DELETE FROM sync_tombstones WHERE (space_id = ?1 OR (space_id IS NULL AND {})){}",
      team ? TEAM_OWNS_TOMBSTONE : ANY_TEAM_OWNS_TOMBSTONE, table ? " AND table_name = ?2" : "");
  db::Statement st(db, sql);
  st.bind(1, space_id);
  if (table) st.bind(2, *table);
  st.run();
}

void remove_space_rows(const db::DbGuard& db, std::string_view space_id) {
  // The snapshot, the deletes and the restore share one transaction, so the restore removes only
  // the marks these deletes made.
  db::Transaction tx(db, db::Transaction::Kind::Immediate);
  const DeletionMarks marks = snapshot_deletions_before(db);
  for_each_table_backwards(&db::SyncTable::remove_scope,
                           [&](std::string_view table, std::string_view scope) {
                             db::Statement(db, fmt::format("DELETE FROM {} WHERE {}", table, scope))
                                 .bind_all(space_id)
                                 .run();
                           });
  keep_older_deletions(db, marks);
  // Bookkeeping for the same tables is cleared after the restore, by table name only.
  for_each_table_backwards(&db::SyncTable::remove_scope, [&](std::string_view table, auto) {
    forget_table_bookkeeping(db, space_id, table);
  });
  tx.commit();
}

void remove_space_data(const db::DbGuard& db, std::string_view space_id,
                       const fs::path& app_data_dir) {
  // The rows scoped by space are removed and committed first; the case-scoped rows follow in a
  // second transaction with the same snapshot and restore.
  remove_space_rows(db, space_id);
  {
    db::Transaction tx(db, db::Transaction::Kind::Immediate);
    const DeletionMarks marks = snapshot_deletions_before(db);
    for_each_table_backwards(
        &db::SyncTable::case_remove_scope, [&](std::string_view table, std::string_view scope) {
          db::Statement(db, fmt::format("DELETE FROM {} WHERE ({})", table, scope))
              .bind_all(space_id)
              .run();
        });
    keep_older_deletions(db, marks);
    for_each_table_backwards(&db::SyncTable::case_remove_scope, [&](std::string_view table, auto) {
      forget_table_bookkeeping(db, space_id, table);
    });
    // The workspace's sync_seen entries sit under a table_name that workspace_scope_key gives for
    // this space.
    db::Statement(db, "DELETE FROM sync_seen WHERE table_name = ?1")
        .bind_all(db::workspace_scope_key(db, space_id))
        .run();
    // Conflicts with no space follow the same rule as sync_seen: they count as this space's only
    // when it is not a team space.
    db::Statement(db,
                  "DELETE FROM sync_conflicts WHERE (space_id = ?1 OR (space_id IS NULL AND NOT "
                  "EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = "
                  "'team')))")
        .bind_all(space_id)
        .run();
    tx.commit();
  }
  // Only a UUID names a folder of its own: any other text could climb out of "workspace".
  if (core::is_uuid(space_id))
    clear_workspace_folder(app_data_dir / WORKSPACE_FOLDER / std::string(space_id));
}

std::uint64_t return_chats_to_personal(const db::DbGuard& db, std::string_view space_id,
                                       std::string_view user_id) {
  // Chats of this space whose org_id is the user's id get space_id set to the user's id, which is
  // the personal space; the count comes from the update.
  return db::Statement(db,
                       "UPDATE chat_sessions SET space_id = ?1, updated_at = ?2 WHERE org_id = ?1 "
                       "AND space_id = ?3")
      .bind_all(user_id, core::now_iso(), space_id)
      .run();
}

std::optional<fs::path> deletable_document_path(const fs::path& app_data_dir,
                                                std::string_view stored) {
  // Only an absolute path with no ".." part can pass. Its parent is resolved through symlinks, but
  // its file name is not, and the documents folder itself is refused. With documents resolving to
  // /data/documents, "/data/documents/a.pdf" passes and "/data/documents/../x.pdf" fails.
  const fs::path path(stored);
  if (stored.empty() || !path.is_absolute()) return std::nullopt;
  for (const fs::path& part : path)
    if (part == "..") return std::nullopt;
  const fs::path normal = path.lexically_normal();
  // A path that ends in a separator has no file name after normalizing and is refused.
  if (!normal.has_filename()) return std::nullopt;
  const auto parent = resolved(normal.parent_path());
  const auto documents = resolved(app_data_dir / DOCUMENTS_FOLDER);
  if (!parent || !documents) return std::nullopt;
  const fs::path candidate = *parent / normal.filename();
  if (!core::is_within(candidate, *documents) || candidate == *documents) return std::nullopt;
  return candidate;
}

std::vector<fs::path> remove_left_space_data(const db::DbGuard& db, const fs::path& app_data_dir,
                                             std::string_view space_id, std::string_view user_id) {
  // The personal space, whose id equals the user id, and any id that is not a UUID are refused
  // before anything is read; team_space_name then throws when the id is not a team space.
  if (space_id == user_id || !core::is_uuid(space_id))
    throw AppError::other(space_texts::ONLY_TEAM_DATA);
  team_space_name(db, space_id);

  // Document paths and trashed document ids are read first, because the removals below delete the
  // rows they come from.
  std::vector<std::pair<std::string, std::optional<std::string>>> documents;
  {
    db::Statement st(db, "SELECT id, file_path FROM kb_documents WHERE org_id = ?1");
    st.bind_all(space_id);
    while (st.step()) documents.emplace_back(st.column_text(0), st.column_optional_text(1));
  }
  std::vector<std::string> trashed;
  {
    db::Statement st(db,
                     "SELECT DISTINCT record_id FROM deleted_records WHERE table_name = "
                     "'kb_documents' AND org_id = ?1");
    st.bind_all(space_id);
    while (st.step()) trashed.push_back(st.column_text(0));
  }
  // The trash goes first because its matching reads this space's live nodes and cases, which
  // remove_space_data deletes.
  forget_space_trash(db, space_id);
  return_chats_to_personal(db, space_id, user_id);
  remove_space_data(db, space_id, app_data_dir);
  // These tables are kept only on this computer. table_has_column is false for a missing table or
  // column, so a database without one skips it.
  constexpr std::pair<std::string_view, std::string_view> local_tables[] = {
      {"versions", "org_id"},           {"workspace_chunks", "org_id"},
      {"kb_extraction_jobs", "org_id"}, {"consolidation_jobs", "org_id"},
      {"lookup_misses", "org_id"},      {"ai_audit_log", "org_id"},
      {"sync_log", "space_id"}};
  for (const auto& [table, column] : local_tables)
    if (table_has_column(db, table, column))
      db::Statement(db, fmt::format("DELETE FROM {} WHERE {} = ?1", table, column))
          .bind_all(space_id)
          .run();

  // Nothing here deletes files; the paths are only returned.
  std::vector<fs::path> paths;
  for (const auto& [id, file_path] : documents) {
    // A file is listed only when no remaining kb_documents row names the same path, so a file
    // still used by a document elsewhere stays.
    if (file_path && !file_path->empty() &&
        !db::query_bool(db, "SELECT EXISTS(SELECT 1 FROM kb_documents WHERE file_path = ?1)",
                        *file_path))
      if (auto path = deletable_document_path(app_data_dir, *file_path)) paths.push_back(*path);
    // Each document id, live or trashed, gives a figures entry only when it can be used as a file
    // name.
    if (core::is_safe_file_name(id)) paths.push_back(app_data_dir / FIGURES_FOLDER / id);
  }
  for (const std::string& id : trashed)
    if (core::is_safe_file_name(id)) paths.push_back(app_data_dir / FIGURES_FOLDER / id);
  // The id passed the UUID test above, so this names one folder under workspace.
  paths.push_back(app_data_dir / WORKSPACE_FOLDER / std::string(space_id));
  return paths;
}

}  // namespace orvu::teams
