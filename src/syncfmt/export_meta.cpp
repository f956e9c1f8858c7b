/*
 * The last stage of an export, run under the database guard. For a team space it writes space.json
 * once, name.json when the stored rename is newer and the member files; for any space it then
 * writes the manifest, with the counts the earlier stages reached and a format chosen from
 * restores and the previous manifest, and the README. In a git sync it then takes out record files
 * this machine wrote before but not now. Unless the repository is fresh, it stores the queued
 * seen, unseen and carried marks, sets the duration, clears the work lists and returns the report.
 */
#include "syncfmt/export_meta.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

// A missing organization row is reported as a database error with SQLITE_NOTFOUND and the no-rows
// text.
[[noreturn]] void no_rows() {
  throw AppError::database(
      SqliteError{SQLITE_NOTFOUND, SQLITE_NOTFOUND, std::string(texts::NO_ROWS)});
}

// A time that does not parse counts as 0, so in the comparisons below it loses to any valid time.
std::int64_t ms_or_zero(std::string_view text) {
  return core::parse_time_ms(text).value_or(0);
}

// A file that is absent or fails to read gives none, so a damaged description file is treated as
// no file and written over instead of stopping the export.
template <class R, class Read>
std::optional<R> read_optional(SyncTarget& target, std::string_view path, Read read) {
  auto bytes = target.read_file(path);
  if (!bytes) return std::nullopt;
  try {
    return read(*bytes);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

void write_space_file_once(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx) {
  // Any existing space.json, readable or not, is kept as it is.
  if (target.read_file(SPACE_FILE)) return;
  db::Statement st(db, "SELECT name, created_at FROM organizations WHERE id = ?1");
  st.bind(1, ctx.space_id);
  if (!st.step()) no_rows();
  SpaceFile file{SPACE_FILE_FORMAT, ctx.space_id, st.column_text(0), "", st.column_text(1)};
  // created_by names the owner who joined first; when that query fails it stays empty and the file
  // is still written.
  try {
    db::Statement owner(db,
                        "SELECT user_id FROM space_members WHERE space_id = ?1 AND role = 'owner' "
                        "ORDER BY joined_at LIMIT 1");
    owner.bind(1, ctx.space_id);
    if (owner.step()) file.created_by = owner.column_text(0);
  } catch (const AppError&) {
    // No owner to name: created_by stays empty.
  }
  target.write_file(SPACE_FILE, write_space_file(file));
}

void write_name_file_if_newer(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx) {
  db::Statement st(db, "SELECT name, name_changed_at FROM organizations WHERE id = ?1");
  st.bind(1, ctx.space_id);
  if (!st.step()) no_rows();
  const auto changed_at = st.column_optional_text(1);
  // A space never renamed gets no name.json.
  if (!changed_at) return;
  const auto stored = read_optional<NameFile>(target, NAME_FILE, read_name_file);
  // Equal times keep the stored file: stored and row both at 12:00 means no write, a row at 12:01
  // replaces it.
  if (stored && ms_or_zero(stored->changed_at) >= ms_or_zero(*changed_at)) return;
  target.write_file(NAME_FILE, write_name_file({st.column_text(0), *changed_at}));
}

// person_here: the member's user_id is also a row of users on this computer.
struct MemberRow {
  MemberFile file;
  bool person_here = false;
};

void write_member_files(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx) {
  if (db::host_members_known(db, ctx.space_id)) {
    // The host's member list is the authority: this computer's people lose their files.
    db::Statement st(db,
                     "SELECT m.user_id FROM space_members m JOIN users u ON u.id = m.user_id "
                     "WHERE m.space_id = ?1");
    st.bind(1, ctx.space_id);
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.column_text(0));
    for (const std::string& id : ids) target.remove_file(member_path(id));
    return;
  }
  // An active owner who is a user here lets this computer update other members' files too.
  bool owner_here = false;
  {
    db::Statement st(db,
                     "SELECT EXISTS(SELECT 1 FROM space_members m JOIN users u ON u.id = "
                     "m.user_id WHERE m.space_id = ?1 AND m.role = 'owner' AND m.status = "
                     "'active')");
    st.bind(1, ctx.space_id);
    owner_here = st.step() && st.column_int(0) != 0;
  }
  std::vector<MemberRow> members;
  {
    db::Statement st(db,
                     "SELECT m.user_id, m.display_name, m.role, m.status, m.joined_at, "
                     "m.updated_at, m.github_login, EXISTS(SELECT 1 FROM users u WHERE u.id = "
                     "m.user_id), m.left_at FROM space_members m WHERE m.space_id = ?1 ORDER BY "
                     "m.user_id");
    st.bind(1, ctx.space_id);
    while (st.step())
      members.push_back({{st.column_text(0), st.column_text(1), st.column_text(2),
                          st.column_text(3), st.column_text(4), st.column_text(5),
                          st.column_optional_text(6), st.column_optional_text(8)},
                         st.column_int(7) != 0});
  }
  for (MemberRow& m : members) {
    // A member is handled only when they are a person here or an owner is.
    if (!m.person_here && !owner_here) continue;
    MemberFile& row = m.file;
    const std::string path = member_path(row.user_id);
    const auto file = read_optional<MemberFile>(target, path, read_member_file);
    bool write = false;
    if (!file) {
      // Without a file, only a person here gets a new one; an owner here does not create files for
      // others.
      write = m.person_here;
    } else if (row.status == "removed" && file->status == "active" && row.left_at &&
               member_time_after(*row.left_at, row.updated_at) &&
               ms_or_zero(file->joined_at) <= ms_or_zero(*row.left_at)) {
      // The member left by themselves: that wins over an "active" file even when the file is
      // as new or newer, so the row first moves past the file's time.
      write = true;
      if (ms_or_zero(file->updated_at) >= ms_or_zero(row.updated_at)) {
        // The new updated_at comes from time_after_all over the row's and the file's times and is
        // stored back, so the row and the file it writes carry the same time.
        row.updated_at = core::time_after_all(row.updated_at, {row.updated_at, file->updated_at});
        db::Statement up(db,
                         "UPDATE space_members SET updated_at = ?1 WHERE space_id = ?2 AND "
                         "user_id = ?3");
        up.bind_all(row.updated_at, ctx.space_id, row.user_id);
        up.run();
      }
    } else {
      // Otherwise a strictly newer row wins; equal times keep the file.
      write = ms_or_zero(row.updated_at) > ms_or_zero(file->updated_at);
    }
    if (write) target.write_file(path, write_member_file(row));
  }
}

std::uint32_t manifest_format(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                              bool team) {
  bool restores = false;
  // Restores count only outside a fresh repository and only when the table exists.
  if (!ctx.fresh_repository() && sync_restores_exists(db)) {
    db::Statement st(db, "SELECT EXISTS(SELECT 1 FROM sync_restores WHERE space_id = ?1)");
    st.bind(1, ctx.space_id);
    restores = st.step() && st.column_int(0) != 0;
  }
  bool previous = false;
  if (auto bytes = target.read_file(MANIFEST_FILE)) {
    try {
      const nlohmann::json m = parse_sync_json(*bytes);
      if (m.is_object()) {
        auto f = m.find("format");
        // Only an unsigned integer counts; a signed or fractional format, or a file that does not
        // parse, leaves previous false.
        previous = f != m.end() && f->is_number_unsigned() &&
                   f->get<std::uint64_t>() >= MANIFEST_FORMAT_RESTORES;
      }
    } catch (const AppError&) {
      // Any other content does not count.
    }
  }
  // Once a space's manifest is at the restores format, every later export keeps it there even when
  // no restore is left.
  if (restores || previous) return MANIFEST_FORMAT_RESTORES;
  return team ? MANIFEST_FORMAT_TEAM : MANIFEST_FORMAT_PERSONAL;
}

void remove_stale_records(SyncTarget& target, const ExportContext& ctx, ExportReport& report) {
  // Only a git sync with a root and at least one written record removes anything; with nothing
  // written, no file is judged stale.
  if (!ctx.removes_stale() || report.written_records.empty() || !ctx.root) return;
  FolderTarget folder(*ctx.root);
  for (const SyncTable& table : SYNC_TABLES) {
    if (!table_included(table, ctx.include)) continue;
    const std::string dir = std::string(RECORDS_DIR) + "/" + std::string(table.name);
    std::vector<std::string> files;
    list_files_recursive(*ctx.root / dir, *ctx.root / dir, {}, files);
    for (const std::string& rel : files) {
      const std::string key = dir + "/" + rel;
      // written_records holds the tree paths this export wrote, so those are never touched.
      if (report.written_records.contains(key)) continue;
      const auto bytes = folder.read_file(key);
      if (!bytes) continue;
      try {
        const nlohmann::json record = parse_sync_json(*bytes);
        auto machine = record.is_object() ? record.find("machine") : record.end();
        // Only files whose "machine" is this machine's id go; records of other computers stay.
        if (machine == record.end() || !machine->is_string() || *machine != ctx.machine.id)
          continue;
      } catch (const AppError&) {
        continue;  // never remove what cannot be read
      }
      target.remove_file(key);
      ++report.stale_removed;
    }
  }
}

}  // namespace

ExportReport export_space_meta(const db::DbGuard& db, SyncTarget& target, const ExportContext& ctx,
                               ExportReport report) {
  // The counts are those the records and file stages reached before this stage.
  const ManifestCounts counts{report.attachments, report.documents,  report.figures,
                              report.records,     report.tombstones, report.workspace_files};
  const bool team = db::is_team_space(db, ctx.space_id);
  if (team) {
    write_space_file_once(db, target, ctx);
    write_name_file_if_newer(db, target, ctx);
    write_member_files(db, target, ctx);
  }
  Manifest manifest{manifest_format(db, target, ctx, team),
                    ctx.app_version,
                    ctx.space_id,
                    ctx.machine,
                    report.exported_at,
                    manifest_counts(counts)};
  target.write_file(MANIFEST_FILE, write_manifest(manifest));
  target.write_file(README_FILE, texts::README);

  // Stale records go only after the manifest and README are written.
  remove_stale_records(target, ctx, report);
  // A fresh repository writes no bookkeeping, so the marks it queued are only cleared below.
  if (!ctx.fresh_repository()) {
    mark_seen(db, ctx.space_id, report.seen_marks);
    unmark_seen(db, report.unseen_marks);
    mark_tombstone_carried(db, ctx.space_id, report.carried_tombstones);
  }
  const auto elapsed = std::chrono::steady_clock::now() - report.started;
  report.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The work lists are cleared so the returned report carries only counts, times and the lists for
  // the caller.
  report.written_records.clear();
  report.seen_marks.clear();
  report.unseen_marks.clear();
  report.carried_tombstones.clear();
  report.document_queue.clear();
  report.attachment_queue.clear();
  report.known_workspace_paths.clear();
  return report;
}

}  // namespace orvu::syncfmt
