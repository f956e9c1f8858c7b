/*
 * Builds the changes view of a space. read_changes takes the sync lock without waiting and then
 * the database guard. When manifest.json is present, it gets the incoming changes from the
 * import's scan of the repository folder against the base commit. It gets the outgoing changes
 * from pending_change_scan, and reads the first ten hex digits of HEAD and its commit time.
 * pending_change_scan compares sync_seen (keyed by table and id) with current rows, tombstones and
 * workspace files to produce A, M and D rows, and detail tables are only counted in folded.
 * git_sync_changes runs this through await_blocking_result and renders the JSON.
 */
#include "gitsync/pending_changes.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/machine_identity.hpp"
#include "core/safe_names.hpp"
#include "core/sha256.hpp"
#include "core/sync_lock.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/commit_source.hpp"
#include "gitsync/cycle.hpp"
#include "gitsync/internal/git.hpp"
#include "gitsync/texts.hpp"
#include "gitsync/view_texts.hpp"
#include "hosts/git_config.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_codec.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/change_scan.hpp"
#include "syncimport/context.hpp"
#include "syncimport/source.hpp"
#include "syncimport/vocabulary.hpp"

namespace orvu::gitsync {

namespace {

namespace fs = std::filesystem;

// The NUL separator keeps table "ab" with id "c" apart from "a" with "bc". Called with an empty
// id, it yields the prefix that all ids of one table share.
std::string seen_key(std::string_view table, std::string_view id) {
  std::string key(table);
  key.push_back('\0');
  key.append(id);
  return key;
}

struct ChangesAnswer {
  ChangeList incoming;
  ChangeList outgoing;
  std::optional<std::string> head;
  std::optional<std::string> fetched_at;
};

// Gives none when there is no repository folder, so details and titles then fall back.
std::optional<syncfmt::Record> repo_record(const std::optional<fs::path>& repo_dir,
                                           std::string_view table, std::string_view id) {
  if (!repo_dir) return std::nullopt;
  return gitsync::repo_record(*repo_dir, table, id);
}

syncimport::ChangeRow make_row(std::string_view kind, std::string_view table, std::string id,
                               std::string title, std::string detail) {
  syncimport::ChangeRow row;
  row.kind = std::string(kind);
  row.group = std::string(syncimport::news_group(table));
  row.table = std::string(table);
  row.id = std::move(id);
  row.title = std::move(title);
  row.noun = std::string(syncimport::news_noun(table));
  row.detail = std::move(detail);
  return row;
}

syncimport::ChangeRow file_row(std::string_view kind, const std::string& path, std::string detail) {
  syncimport::ChangeRow row;
  row.kind = std::string(kind);
  row.group = "files";
  row.table = "workspace";
  row.id = row.title = path;
  row.noun = "file";
  row.detail = std::move(detail);
  return row;
}

// Skips tables with no ts_column and tables the include settings leave out, and skips rows without
// an id. A row not in sync_seen is A. A seen row is M only when it has a ts that differs from the
// stored one. Rows of detail tables are counted in folded instead of being listed. An M row's
// detail is the comma-joined list of fields changed against the repository's record file, and it
// is empty when no file is found.
void scan_records(const db::DbGuard& db, std::string_view space_id,
                  const core::SyncInclude& include, const std::optional<fs::path>& repo_dir,
                  const std::unordered_map<std::string, std::string>& seen, ChangeList& out) {
  for (const syncfmt::SyncTable& table : syncfmt::SYNC_TABLES) {
    if (!table.ts_column || !syncfmt::table_included(table, include)) continue;
    db::Statement st(db, fmt::format("SELECT * FROM {} WHERE {}", table.name, table.scope));
    st.bind(1, space_id);
    std::uint64_t count = 0;
    while (st.step()) {
      const nlohmann::json row = syncfmt::row_to_json(st);
      const auto id = syncfmt::record_id_of_row(table.key_columns, row);
      if (!id) continue;
      const auto ts = syncfmt::json_str_field(row, *table.ts_column);
      std::string_view kind = "A";
      if (auto it = seen.find(seen_key(table.name, *id)); it != seen.end()) {
        // A seen row whose ts is missing is treated as unchanged.
        if (!ts || *ts == it->second) continue;
        kind = "M";
      }
      if (syncimport::is_detail_table(table.name)) {
        ++count;
        continue;
      }
      std::string detail;
      if (kind == "M") {
        if (auto file = repo_record(repo_dir, table.name, *id))
          detail = fmt::format(
              "{}",
              fmt::join(syncimport::changed_fields(table.local_columns, file->row, row), ", "));
      }
      out.rows.push_back(
          make_row(kind, table.name, *id, syncimport::record_title(row), std::move(detail)));
    }
    if (count > 0) out.folded[std::string(table.name)] = count;
  }
}

// Lists tombstones that were also seen. They must belong to this space, or have a null space when
// this id is not a team organization. Tables with no synced spec are skipped, and detail tables
// are only counted. The title comes from the repository file when there is one, and is the id
// otherwise.
void scan_deletions(const db::DbGuard& db, std::string_view space_id,
                    const std::optional<fs::path>& repo_dir, ChangeList& out) {
  db::Statement st(db,
                   "SELECT t.table_name, t.record_id FROM sync_tombstones t JOIN sync_seen s ON "
                   "s.table_name = t.table_name AND s.record_id = t.record_id WHERE (s.space_id = "
                   "?1 OR (s.space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ "
                   "WHERE o_.id = ?1 AND o_.kind = 'team')))");
  st.bind(1, space_id);
  while (st.step()) {
    const std::string table = st.column_text(0);
    std::string id = st.column_text(1);
    if (syncfmt::synced_table_spec(table) == nullptr) continue;
    if (syncimport::is_detail_table(table)) {
      ++out.folded[table];
      continue;
    }
    auto file = repo_record(repo_dir, table, id);
    std::string title = file ? syncimport::record_title(file->row) : id;
    out.rows.push_back(make_row("D", table, std::move(id), std::move(title), ""));
  }
}

// The stored value for a file is its stamp, optionally followed by '|' and the SHA-256 hex of its
// content. A matching stamp, or else a matching hash, means unchanged; anything else is M. Text
// files that are M and readable on both sides get a "+added -removed" line count. Seen keys under
// the workspace scope with no file found are reported as D, sorted. When the space id is not a
// plain name, found stays empty and every seen file is listed as D.
void scan_workspace(const db::DbGuard& db, std::string_view space_id, const fs::path& data_dir,
                    const std::optional<fs::path>& repo_dir,
                    const std::unordered_map<std::string, std::string>& seen, ChangeList& out) {
  const std::string key = db::workspace_scope_key(db, space_id);
  std::set<std::string> found;
  // A space id that is no plain name could name another folder than the space's own.
  if (core::is_plain_name(space_id)) {
    const fs::path folder = data_dir / syncfmt::LOCAL_WORKSPACE_DIR / std::string(space_id);
    std::vector<std::string> files;
    syncfmt::list_files_recursive(folder, folder, syncfmt::WORKSPACE_SKIPPED_DIRS, files);
    for (const std::string& rel : files) {
      found.insert(rel);
      std::string_view kind = "A";
      if (auto it = seen.find(seen_key(key, rel)); it != seen.end()) {
        const std::string_view stored = it->second;
        const std::size_t bar = stored.find('|');
        // With no '|' in the stored value, substr(0, npos) compares against the whole value, so a
        // stamp mismatch alone makes the file M.
        if (syncfmt::file_stamp(folder / rel) == stored.substr(0, bar)) continue;
        // An unreadable file is hashed as empty content.
        const std::string hash = core::sha256_hex(core::read_file_if(folder / rel).value_or(""));
        if (bar != std::string_view::npos && stored.substr(bar + 1) == hash) continue;
        kind = "M";
      }
      std::string detail;
      if (kind == "M" && repo_dir && syncimport::is_text_file(rel)) {
        const auto old_bytes = core::read_file_if(*repo_dir / "workspace" / rel);
        const auto new_bytes = core::read_file_if(folder / rel);
        if (old_bytes && new_bytes) {
          const auto counts = syncimport::count_changed_lines(*old_bytes, *new_bytes);
          detail = fmt::format("+{} -{}", counts.lines_added, counts.lines_removed);
        }
      }
      out.rows.push_back(file_row(kind, rel, std::move(detail)));
    }
  }
  const std::string prefix = seen_key(key, "");
  std::vector<std::string> gone;
  for (const auto& [k, ts] : seen)
    if (k.starts_with(prefix) && !found.contains(k.substr(prefix.size())))
      gone.push_back(k.substr(prefix.size()));
  std::sort(gone.begin(), gone.end());
  for (const std::string& path : gone) out.rows.push_back(file_row("D", path, ""));
}

// When the space folder records a base commit, the repository is opened at that commit as the
// import's base reader, so the scan compares the working folder against it. Without a base commit
// the scan runs with no base source.
ChangeList incoming_changes(const db::DbGuard& db, const fs::path& space_dir,
                            const fs::path& repo_dir, std::string_view space_id,
                            const fs::path& data_dir, const core::MachineIdentity& machine) {
  std::optional<CommitSource> base;
  if (auto id = read_base_commit(space_dir)) base = CommitSource::open(repo_dir, *id);
  syncimport::ImportContext context;
  context.space_id = std::string(space_id);
  context.machine = machine;
  context.app_data_dir = data_dir;
  context.app_version = ORVU_VERSION;
  if (base) context.base_source = base->base_reader();
  context.repository = true;
  const syncimport::Source source(repo_dir);
  const syncimport::ChangeScan scan = syncimport::scan_incoming_changes(db, source, context);
  return {scan.rows, scan.detail_counts, scan.orphans_left_out};
}

// The lock order is the sync lock, then the database guard. Any AppError from git is swallowed,
// which leaves head and fetched_at null, while incoming and outgoing are still returned.
ChangesAnswer read_changes(const core::SpaceFolder& folder, std::string_view space_id,
                           const fs::path& data_dir, const core::SyncInclude& include,
                           const core::MachineIdentity& machine) {
  const core::SyncLockGuard sync_lock = core::sync_try_lock();
  const db::DbGuard db = db::db_lock();
  const fs::path repo_dir = folder.dir / syncfmt::REPO_DIR;
  std::error_code ec;
  const bool has_manifest = fs::is_regular_file(repo_dir / "manifest.json", ec);
  ChangesAnswer answer;
  if (has_manifest)
    answer.incoming = incoming_changes(db, folder.dir, repo_dir, space_id, data_dir, machine);
  answer.outgoing = pending_change_scan(db, space_id, data_dir, include,
                                        has_manifest ? std::optional(repo_dir) : std::nullopt);
  try {
    const auto repo = internal::open_repository(repo_dir.string());
    if (auto oid = internal::head_oid(repo.get())) {
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, repo.get(), &*oid) == 0) {
        const internal::GitPtr<git_commit> commit(raw);
        answer.head = internal::oid_hex(*oid).substr(0, 10);
        answer.fetched_at = git_time_iso(git_commit_time(raw));
      }
    }
  } catch (const AppError&) {
  }
  return answer;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// sync_seen is read whole, without filtering by space. The scans run in the order records,
// deletions, workspace. stable_sort then orders the rows by news group and keeps the scan order
// inside each group.
ChangeList pending_change_scan(const db::DbGuard& db, std::string_view space_id,
                               const fs::path& app_data_dir, const core::SyncInclude& include,
                               const std::optional<fs::path>& repo_dir) {
  std::unordered_map<std::string, std::string> seen;
  {
    db::Statement st(db, "SELECT table_name, record_id, ts FROM sync_seen");
    while (st.step()) seen[seen_key(st.column_text(0), st.column_text(1))] = st.column_text(2);
  }
  ChangeList out;
  scan_records(db, space_id, include, repo_dir, seen, out);
  scan_deletions(db, space_id, repo_dir, out);
  scan_workspace(db, space_id, app_data_dir, repo_dir, seen, out);
  std::stable_sort(out.rows.begin(), out.rows.end(), syncimport::news_group_order);
  return out;
}

// read_own_file locates the file under RECORDS_DIR for the table whose parsed id equals this id.
// The lambda parses each candidate file to get its id, and the chosen bytes are parsed once more
// for the result.
std::optional<syncfmt::Record> repo_record(const fs::path& repo_dir, std::string_view table,
                                           std::string_view id) {
  const syncimport::Source source(repo_dir);
  const auto own = syncfmt::read_own_file(
      [&](std::string_view path) { return source.try_read(path); }, syncfmt::RECORDS_DIR, table, id,
      [](const std::string& bytes) { return syncfmt::read_record_file(bytes).id; });
  if (!own) return std::nullopt;
  return syncfmt::read_record_file(own->bytes);
}

// space_guard runs first. A space without a git config fails with NO_REPOSITORY before any
// blocking work starts. A missing head or fetched_at is rendered as JSON null.
std::string git_sync_changes(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  const fs::path data_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(data_dir, args.org_id);
  const auto config = hosts::read_git_config(folder.dir);
  if (!config) throw AppError::other(std::string(texts::NO_REPOSITORY));
  const core::MachineIdentity machine = core::machine_identity(data_dir);
  const ChangesAnswer answer = await_blocking_result(view_texts::CHANGES_TASK_FAILED, [&] {
    return read_changes(folder, args.org_id, data_dir, config->include, machine);
  });
  return json_text({{"incoming", change_list_json(answer.incoming)},
                    {"outgoing", change_list_json(answer.outgoing)},
                    {"head", text_or_null(answer.head)},
                    {"fetched_at", text_or_null(answer.fetched_at)}});
}

}  // namespace orvu::gitsync
